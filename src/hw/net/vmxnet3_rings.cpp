// The paravirtual adapter's data path: transmit rings gathered into the packet builder and sent with their
// offloads, received frames filtered and placed into the driver's buffers with completion entries.

#include <algorithm>
#include <array>
#include <cstring>

#include "base/util/byte_order.h"
#include "base/util/iovec.h"
#include "host/net/eth.h"
#include "hw/net/net_tx_pkt.h"
#include "hw/net/vmxnet3.h"

namespace zova {
namespace {

// Moves frames between descriptor rings in guest memory and the host network. To transmit,
// vmxnet3_process_tx_queue pops descriptors, gathers their buffers into one packet object and, at
// the end-of-packet descriptor, parses, sends, counts, completes and signals the packet. To
// receive, vmxnet3_receive copies and filters a frame, and indicate_packet spreads it over guest
// buffers with one completion entry per buffer. Ownership of a cell is told by a generation bit in
// it, compared with the ring's own, which flips on each lap. Transmit progress such as tx_sop and
// skip_current_tx_pkt lives in the device, so a packet may span several calls.
constexpr uint32_t VMXNET3_MAX_TX_BUF_SIZE = 1u << 14;
constexpr unsigned OM_NONE = 0;
constexpr unsigned OM_CSUM = 2;
constexpr unsigned OM_TSO = 3;
constexpr uint32_t VMXNET3_RXD_BTYPE_HEAD = 0;
constexpr uint32_t VMXNET3_RXD_BTYPE_BODY = 1;

constexpr uint32_t RXM_UCAST = 1u << 0;
constexpr uint32_t RXM_MCAST = 1u << 1;
constexpr uint32_t RXM_BCAST = 1u << 2;
constexpr uint32_t RXM_ALL_MULTI = 1u << 3;
constexpr uint32_t RXM_PROMISC = 1u << 4;

constexpr size_t MIN_FRAME = 60;

// ---- Rings ----

uint64_t ring_curr_cell_pa(const Vmxnet3Ring* ring) { return ring->pa + uint64_t(ring->next) * ring->cell_size; }

// Flipping gen on the wrap is what makes cells left from the previous lap look stale. With size 4
// and gen 1, next runs 0, 1, 2, 3 and returns to 0 with gen 0; a descriptor still carrying gen 1
// is then not ready.
void ring_inc(Vmxnet3Ring* ring) {
    if (++ring->next >= ring->size) {
        ring->next = 0;
        ring->gen ^= 1;
    }
}

// The exact inverse of one ring_inc, flip included: in a ring of 4, next 0 with gen 0 goes back to
// 3 with gen 1. The test sees the value before the decrement, so the wrapped next is replaced at
// once. A ring of size 0 gets next 0, because size - 1 would wrap.
void ring_dec(Vmxnet3Ring* ring) {
    if (ring->next-- == 0) {
        ring->next = ring->size ? ring->size - 1 : 0;
        ring->gen ^= 1;
    }
}

void read_cell(VMXNET3State* s, const Vmxnet3Ring* ring, uint8_t (&cell)[16]) {
    pci_dma_read(s, ring_curr_cell_pa(ring), cell, sizeof cell);
}

// ---- Transmit ----

struct TxDesc {
    uint64_t addr;
    // Holds 14 bits, which cannot express 16384; 0 stands for that size, and
    // vmxnet3_process_tx_queue translates it.
    uint32_t len;
    uint32_t gen;
    // Becomes cso_or_gso_size, which is used as the segment size in mode OM_TSO and ignored in the
    // other modes.
    uint32_t msscof;
    uint32_t om;
    bool eop;
    bool ti;
    uint16_t tci;
};

// The cell is little-endian whatever the host is, so the fields are cut out of loaded words. A
// word 2 of 0x000045dc gives len 1500, gen 1 and msscof 0.
TxDesc decode_tx_desc(const uint8_t (&cell)[16]) {
    const uint32_t w2 = load_le<uint32_t>(cell + 8);
    const uint32_t w3 = load_le<uint32_t>(cell + 12);
    return {
        .addr = load_le<uint64_t>(cell),
        .len = w2 & 0x3fff,
        .gen = (w2 >> 14) & 1,
        .msscof = w2 >> 18,
        .om = (w3 >> 10) & 3,
        .eop = ((w3 >> 12) & 1) != 0,
        .ti = ((w3 >> 15) & 1) != 0,
        .tci = uint16_t(w3 >> 16),
    };
}

/// The next descriptor that belongs to the device, and its index.
bool pop_next_tx_descr(VMXNET3State* s, int qidx, TxDesc* txd, uint32_t* descr_idx) {
    Vmxnet3Ring* ring = &s->txq_descr[qidx].tx_ring;
    // A ring of size 0 has no cells, so its address must not be read.
    if (ring->size == 0) {
        return false;
    }
    uint8_t cell[16];
    read_cell(s, ring, cell);
    // Equal generations mean that the driver has handed the cell over. Otherwise the ring stays
    // where it is, and a later call looks at the same cell again.
    if (decode_tx_desc(cell).gen != ring->gen) {
        return false;
    }
    // Read again now that the descriptor is known to be complete.
    read_cell(s, ring, cell);
    *txd = decode_tx_desc(cell);
    *descr_idx = ring->next;
    // The index was taken before this step, so it names the popped cell and not the one after it.
    ring_inc(ring);
    return true;
}

// Reports a packet by the index of its last descriptor, which is the one the caller holds when it
// sees the end-of-packet bit. A queue without a completion ring gets no entry, though the caller
// still raises the interrupt.
void complete_packet(VMXNET3State* s, int qidx, uint32_t tx_ridx) {
    Vmxnet3Ring* comp = &s->txq_descr[qidx].comp_ring;
    if (comp->size == 0) {
        return;
    }
    uint8_t cell[16] = {};
    store_le<uint32_t>(cell, tx_ridx & 0xfff);
    // The current gen in bit 31 marks the entry as new to the driver. The ring advances only after
    // the write, because address and gen both belong to the current cell.
    store_le<uint32_t>(cell + 12, uint32_t(comp->gen) << 31);
    pci_dma_write(s, ring_curr_cell_pa(comp), cell, sizeof cell);
    ring_inc(comp);
}

// Turns the mode taken from the packet's first descriptor into the virtual header. On false the
// caller skips the send and its status stays at failed.
bool vmxnet3_setup_tx_offloads(VMXNET3State* s) {
    switch (s->offload_mode) {
    case OM_NONE: net_tx_pkt_build_vheader(s->tx_pkt, false, false, 0); return true;
    case OM_CSUM: net_tx_pkt_build_vheader(s->tx_pkt, false, true, 0); return true;
    case OM_TSO:
        // Segmentation asks for checksums as well, since each segment needs one of its own.
        net_tx_pkt_build_vheader(s->tx_pkt, true, true, s->cso_or_gso_size);
        net_tx_pkt_update_ip_checksums(s->tx_pkt);
        return true;
    default:
        // Mode 1 is not defined: such a packet is not sent and counts as an error.
        return false;
    }
}

// A discarded packet was well formed but the send call did not take it; a failed one never got as
// far as that call.
enum class TxResult { ok, discarded, failed };

// Has to run before net_tx_pkt_reset, because length and type are read from the packet object. A
// sent packet in mode OM_TSO is counted twice, under its destination type and under TSO; unsent
// ones add no bytes.
void vmxnet3_on_tx_done_update_stats(VMXNET3State* s, int qidx, TxResult status) {
    Vmxnet3TxStats* stats = &s->txq_descr[qidx].txq_stats;
    const uint64_t tot_len = net_tx_pkt_get_total_len(s->tx_pkt);
    switch (status) {
    case TxResult::ok:
        switch (net_tx_pkt_get_packet_type(s->tx_pkt)) {
        case ETH_PKT_BCAST:
            stats->bcastPktsTxOK++;
            stats->bcastBytesTxOK += tot_len;
            break;
        case ETH_PKT_MCAST:
            stats->mcastPktsTxOK++;
            stats->mcastBytesTxOK += tot_len;
            break;
        case ETH_PKT_UCAST:
            stats->ucastPktsTxOK++;
            stats->ucastBytesTxOK += tot_len;
            break;
        }
        if (s->offload_mode == OM_TSO) {
            stats->TSOPktsTxOK++;
            stats->TSOBytesTxOK += tot_len;
        }
        break;
    case TxResult::discarded: stats->pktsTxDiscard++; break;
    case TxResult::failed: stats->pktsTxError++; break;
    }
}

// ---- Receive ----

bool is_registered_vlan(VMXNET3State* s, const uint8_t* frame) {
    // An untagged frame passes, having no VLAN to look up. The reads here reach byte 15, and the
    // caller makes sure of 18 bytes.
    const uint16_t proto = load_be<uint16_t>(frame + 12);
    if (proto != ETH_P_VLAN && proto != ETH_P_DVLAN) {
        return true;
    }
    const uint16_t vid = load_be<uint16_t>(frame + 14) & 0xfff;
    // Id 0 marks a frame tagged for priority only and 0xfff is reserved, so the table is not asked
    // about either.
    if (vid == 0 || vid == 0xfff) {
        return true;
    }
    // One bit per id in 32-bit words: id 100 is bit 4 of word 3, as 100 >> 5 is 3 and 100 & 31 is
    // 4.
    return (s->vlan_table[vid >> 5] >> (vid & 0x1f)) & 1;
}

// Searches packed six-byte entries, entry i starting at 6 * i. An empty list admits nothing.
bool is_allowed_mcast(VMXNET3State* s, const uint8_t* destination) {
    for (uint32_t i = 0; i < s->mcast_list_len; i++) {
        if (memcmp(&s->mcast_list[6 * i], destination, 6) == 0) {
            return true;
        }
    }
    return false;
}

bool vmxnet3_rx_filter_may_indicate(VMXNET3State* s, const uint8_t* frame, size_t size) {
    // Tested first, so promiscuous mode bypasses the VLAN table too.
    if (s->rx_mode & RXM_PROMISC) {
        return true;
    }
    if (size >= ETH_HLEN + VLAN_HLEN && !is_registered_vlan(s, frame)) {
        return false;
    }
    // vmxnet3_receive must have stored the type for this frame already; otherwise the frame would
    // be judged by the type of an earlier one.
    switch (net_rx_pkt_get_packet_type(s->rx_pkt.get())) {
    case ETH_PKT_UCAST: return (s->rx_mode & RXM_UCAST) && memcmp(s->conf.macaddr.a.data(), frame, 6) == 0;
    case ETH_PKT_BCAST: return (s->rx_mode & RXM_BCAST) != 0;
    case ETH_PKT_MCAST:
        // With this bit the list is not consulted. Without it, a multicast frame needs both
        // RXM_MCAST and a list entry.
        if (s->rx_mode & RXM_ALL_MULTI) {
            return true;
        }
        return (s->rx_mode & RXM_MCAST) && is_allowed_mcast(s, frame);
    }
    return false;
}

/// Completes the checksum that a peer left for us to compute.
void rx_need_csum_calculate(NetRxPkt* pkt, uint8_t* data, size_t len) {
    if (!net_rx_pkt_has_virt_hdr(pkt)) {
        return;
    }
    virtio_net_hdr* vhdr = net_rx_pkt_get_vhdr(pkt);
    if (!(vhdr->flags & VIRTIO_NET_HDR_F_NEEDS_CSUM)) {
        return;
    }
    bool isip4, isip6, istcp, isudp;
    net_rx_pkt_get_protocols(pkt, &isip4, &isip6, &isudp, &istcp);
    if (!(isip4 || isip6) || !(istcp || isudp)) {
        return;
    }
    const size_t start = vhdr->csum_start;
    const size_t at = start + vhdr->csum_offset;
    // Both offsets arrive with the frame. As at is never below start, this one test also keeps len
    // - start from wrapping. With start 34 and offset 16, at is 50 and the frame must have 52
    // bytes.
    if (len < at + 2) {
        return;
    }
    store_be<uint16_t>(data + at, 0);
    uint16_t csum = net_checksum_finish(net_checksum_add(len - start, data + start));
    store_be<uint16_t>(data + at, csum ? csum : 0xffff);
    vhdr->flags = uint8_t((vhdr->flags & ~VIRTIO_NET_HDR_F_NEEDS_CSUM) | VIRTIO_NET_HDR_F_DATA_VALID);
}

struct RxDesc {
    uint64_t addr;
    // Unlike in a transmit descriptor, 0 is taken literally: such a buffer uses up a fragment and
    // receives no bytes.
    uint32_t len;
    uint32_t btype;
    uint32_t gen;
};

// The generation is bit 31 here; bit 14, which holds it in a transmit descriptor, is the buffer
// type.
RxDesc decode_rx_desc(const uint8_t (&cell)[16]) {
    const uint32_t w2 = load_le<uint32_t>(cell + 8);
    return {.addr = load_le<uint64_t>(cell), .len = w2 & 0x3fff, .btype = (w2 >> 14) & 1, .gen = w2 >> 31};
}

// Looks without advancing; callers step the ring once they accept the cell. If the ring has cells,
// rxd and idx are filled in even when the result is false.
bool read_next_rx_descr(VMXNET3State* s, Vmxnet3Ring* ring, RxDesc* rxd, uint32_t* idx) {
    if (ring->size == 0) {
        return false;
    }
    uint8_t cell[16];
    read_cell(s, ring, cell);
    *rxd = decode_rx_desc(cell);
    *idx = ring->next;
    return rxd->gen == ring->gen;
}

/// A free head descriptor of ring 0, consuming the body descriptors before it.
bool get_next_head_rx_descr(VMXNET3State* s, RxDesc* rxd, uint32_t* idx, uint32_t* ridx) {
    Vmxnet3Ring* ring = &s->rxq_descr[0].rx_ring[0];
    // The bound ends the walk after size + 1 reads, whatever the guest's memory holds. Body cells
    // passed over stay consumed even if no head turns up.
    for (uint32_t tries = 0; tries <= ring->size; tries++) {
        if (!read_next_rx_descr(s, ring, rxd, idx)) {
            return false;
        }
        ring_inc(ring);
        if (rxd->btype == VMXNET3_RXD_BTYPE_HEAD) {
            *ridx = 0;
            return true;
        }
    }
    return false;
}

/// A body buffer for a later fragment: ring 0's next when it is a free body descriptor, else ring 1's.
bool get_next_body_rx_descr(VMXNET3State* s, RxDesc* rxd, uint32_t* idx, uint32_t* ridx) {
    Vmxnet3Ring* ring0 = &s->rxq_descr[0].rx_ring[0];
    // A head descriptor found here is left for the next frame, since ring 0 moves only when the
    // cell is accepted. Its values are overwritten if ring 1 supplies the buffer.
    if (read_next_rx_descr(s, ring0, rxd, idx) && rxd->btype == VMXNET3_RXD_BTYPE_BODY) {
        ring_inc(ring0);
        *ridx = 0;
        return true;
    }
    Vmxnet3Ring* ring1 = &s->rxq_descr[0].rx_ring[1];
    if (read_next_rx_descr(s, ring1, rxd, idx)) {
        // Ring 1 holds body buffers only; its descriptors are taken as such whatever their type.
        ring_inc(ring1);
        *ridx = 1;
        return true;
    }
    return false;
}

bool get_next_rx_descr(VMXNET3State* s, bool is_head, RxDesc* rxd, uint32_t* idx, uint32_t* ridx) {
    // With rx_packets_compound off, later fragments take head buffers too, and ring 1 is not used
    // at all.
    if (is_head || !s->rx_packets_compound) {
        return get_next_head_rx_descr(s, rxd, idx, ridx);
    }
    return get_next_body_rx_descr(s, rxd, idx, ridx);
}

// Word 1 of the entry is written as 0 and so has no member.
struct RxCompletion {
    uint32_t w0 = 0;
    uint32_t w2 = 0;
    uint32_t w3 = 0;
};

// Called for the fragment that finishes the frame, so the tag and checksum results appear in the
// end-of-packet entry.
void rx_update_descr(NetRxPkt* pkt, RxCompletion* rxcd) {
    if (net_rx_pkt_is_vlan_stripped(pkt)) {
        rxcd->w2 |= 1u << 15 | uint32_t(net_rx_pkt_get_vlan_tag(pkt)) << 16;
    }
    bool valid = false;
    if (net_rx_pkt_has_virt_hdr(pkt)) {
        const virtio_net_hdr* vhdr = net_rx_pkt_get_vhdr(pkt);
        // The ECN bit only modifies a segmentation type, so it is masked out before the
        // comparison.
        valid = (vhdr->flags & (VIRTIO_NET_HDR_F_DATA_VALID | VIRTIO_NET_HDR_F_NEEDS_CSUM)) ||
                (vhdr->gso_type & ~VIRTIO_NET_HDR_GSO_ECN) != VIRTIO_NET_HDR_GSO_NONE;
    }
    bool isip4, isip6, istcp, isudp;
    net_rx_pkt_get_protocols(pkt, &isip4, &isip6, &isudp, &istcp);
    if (!valid || !(isip4 || isip6) || !(istcp || isudp)) {
        rxcd->w0 |= 1u << 30;  // checksum not calculated
        return;
    }
    // For TCP over IPv4 this line adds 0x00240000 and the next one 0x00890000.
    rxcd->w3 |= (isip4 ? 1u << 21 : 1u << 20) | (istcp ? 1u << 18 : 1u << 17);
    rxcd->w3 |= 1u << 16 | 1u << 19 | 1u << 23;  // TCP/UDP, IP and frame checksums correct
}

// Takes an address instead of the ring, because indicate_packet writes an entry after the ring has
// moved past it.
void write_rx_completion(VMXNET3State* s, uint64_t pa, const RxCompletion& rxcd) {
    uint8_t cell[16] = {};
    store_le<uint32_t>(cell, rxcd.w0);
    store_le<uint32_t>(cell + 8, rxcd.w2);
    store_le<uint32_t>(cell + 12, rxcd.w3);
    pci_dma_write(s, pa, cell, sizeof cell);
}

/// Copies part of the stripped frame into a guest buffer.
void pci_dma_write_iov(VMXNET3State* s, uint64_t pa, std::span<const iovec> iov, size_t offset, size_t length) {
    // Source segments need not line up with the guest buffer, so the bytes pass through a local
    // chunk: 5000 bytes go out as 2048, 2048 and 904.
    std::array<uint8_t, 2048> chunk;
    while (length) {
        const size_t n = std::min(length, chunk.size());
        iov_to_buf_full(iov, offset, chunk.data(), n);
        pci_dma_write(s, pa, chunk.data(), n);
        pa += n;
        offset += n;
        length -= n;
    }
}

// Fills one buffer per turn and holds its completion back until the next buffer is found or the
// loop ends, since only then is it known whether it needs the end-of-packet bit. A frame of 3000
// bytes with buffers of 2048 gives a first entry of 2048 bytes and a last one of 952.
bool indicate_packet(VMXNET3State* s) {
    NetRxPkt* pkt = s->rx_pkt.get();
    const std::span<const iovec> data = net_rx_pkt_get_iovec(pkt);
    const size_t total = net_rx_pkt_get_total_len(pkt);
    size_t bytes_copied = 0;
    size_t bytes_left = total;
    uint32_t num_frags = 0;
    bool is_head = true;
    bool have_prev = false;
    RxCompletion prev;
    uint64_t prev_pa = 0;
    Vmxnet3Ring* comp = &s->rxq_descr[0].comp_ring;

    while (bytes_left > 0 && num_frags < s->max_rx_frags && comp->size > 0) {
        uint8_t cell[16];
        read_cell(s, comp, cell);
        // The entry is free while its gen is not yet the ring's.
        if ((load_le<uint32_t>(cell + 12) >> 31) == comp->gen) {
            break;
        }
        // Address and gen are saved before the step, which may wrap and flip gen; the entry has to
        // carry the gen of its own lap.
        const uint64_t comp_pa = ring_curr_cell_pa(comp);
        const uint8_t comp_gen = comp->gen;
        ring_inc(comp);

        RxDesc rxd;
        uint32_t rxd_idx = 0;
        uint32_t rx_ridx = 0;
        if (!get_next_rx_descr(s, is_head, &rxd, &rxd_idx, &rx_ridx)) {
            ring_dec(comp);  // give the completion back
            break;
        }
        const size_t chunk = std::min<size_t>(bytes_left, rxd.len);
        pci_dma_write_iov(s, rxd.addr, data, bytes_copied, chunk);
        bytes_copied += chunk;
        bytes_left -= chunk;

        if (have_prev) {
            write_rx_completion(s, prev_pa, prev);
        }
        RxCompletion rxcd;
        // An index alone is ambiguous between the two rings, so the queue field is 0 for a ring 0
        // buffer and rxq_num for one from ring 1. Bit 15 marks the first fragment.
        rxcd.w0 = (rxd_idx & 0xfff) | (is_head ? 1u << 15 : 0) | ((rx_ridx == 0 ? 0u : s->rxq_num) & 0x3ff) << 16;
        rxcd.w2 = uint32_t(chunk) & 0x3fff;
        rxcd.w3 = uint32_t(comp_gen) << 31;
        if (bytes_left == 0) {
            rx_update_descr(pkt, &rxcd);
        }
        prev = rxcd;
        prev_pa = comp_pa;
        have_prev = true;
        is_head = false;
        num_frags++;
    }
    if (have_prev) {
        prev.w0 |= 1u << 14;  // EOP
        if (bytes_left) {
            prev.w2 |= 1u << 14;  // error: the frame did not fit
        }
        write_rx_completion(s, prev_pa, prev);
    }

    // Raised after the last completion has been written, and also when the frame found no buffer.
    vmxnet3_trigger_interrupt(s, s->rxq_descr[0].intr_idx);
    Vmxnet3RxStats* stats = &s->rxq_descr[0].rxq_stats;
    if (bytes_left == 0) {
        switch (net_rx_pkt_get_packet_type(pkt)) {
        case ETH_PKT_BCAST:
            stats->bcastPktsRxOK++;
            stats->bcastBytesRxOK += total;
            break;
        case ETH_PKT_MCAST:
            stats->mcastPktsRxOK++;
            stats->mcastBytesRxOK += total;
            break;
        case ETH_PKT_UCAST:
            stats->ucastPktsRxOK++;
            stats->ucastBytesRxOK += total;
            break;
        }
        if (total > s->mtu) {
            stats->LROPktsRxOK++;
            stats->LROBytesRxOK += total;
        }
        return true;
    }
    // Reaching the fragment limit counts as an error of the frame; stopping earlier means that
    // buffers or completion entries ran out.
    if (num_frags == s->max_rx_frags) {
        stats->pktsRxError++;
    } else {
        stats->pktsRxOutOfBuf++;
    }
    return false;
}

}  // namespace

void vmxnet3_process_tx_queue(VMXNET3State* s, int qidx) {
    TxDesc txd;
    uint32_t txd_idx = 0;
    while (pop_next_tx_descr(s, qidx, &txd, &txd_idx)) {
        // After a refused fragment the rest of the packet is still popped, so the ring moves on to
        // the next packet and this one gets its completion.
        if (!s->skip_current_tx_pkt) {
            const size_t len = txd.len ? txd.len : VMXNET3_MAX_TX_BUF_SIZE;
            if (!net_tx_pkt_add_raw_fragment(s->tx_pkt, txd.addr, len)) {
                s->skip_current_tx_pkt = true;
            }
        }
        // Offload and VLAN settings count from the first descriptor; those in later descriptors of
        // the packet are ignored.
        if (s->tx_sop) {
            s->offload_mode = txd.om;
            s->cso_or_gso_size = txd.msscof;
            s->tci = txd.tci;
            s->needs_vlan = txd.ti;
            s->tx_sop = false;
        }
        if (!txd.eop) {
            continue;
        }
        // Remains failed when a fragment, the parser or the offload mode is refused.
        TxResult status = TxResult::failed;
        if (!s->skip_current_tx_pkt && net_tx_pkt_parse(s->tx_pkt)) {
            if (s->needs_vlan) {
                net_tx_pkt_setup_vlan_header_ex(s->tx_pkt, s->tci, ETH_P_VLAN);
            }
            if (vmxnet3_setup_tx_offloads(s)) {
                status = net_tx_pkt_send(s->tx_pkt, zova_get_queue(s->nic)) ? TxResult::ok : TxResult::discarded;
            }
        }
        vmxnet3_on_tx_done_update_stats(s, qidx, status);
        // Done for unsent packets too, because the driver needs the entry to get its buffers back.
        complete_packet(s, qidx, txd_idx);
        vmxnet3_trigger_interrupt(s, s->txq_descr[qidx].intr_idx);
        s->tx_sop = true;
        s->skip_current_tx_pkt = false;
        net_tx_pkt_reset(s->tx_pkt);
    }
}

// A filtered frame counts as handled, so its length is returned as for a delivered one; -1 means
// that it was not fully delivered. The length excludes the virtual header and includes padding.
ssize_t vmxnet3_receive(NetClientState* nc, const uint8_t* buf, size_t size) {
    auto* s = static_cast<VMXNET3State*>(zova_get_nic_opaque(nc));
    if (!s->device_active || !(s->link_status_and_speed & 1)) {
        return -1;
    }
    NetRxPkt* pkt = s->rx_pkt.get();
    if (s->peer_has_vhdr) {
        // A frame shorter than its header is dropped unread.
        if (size < sizeof(virtio_net_hdr)) {
            return -1;
        }
        virtio_net_hdr vhdr;
        memcpy(&vhdr, buf, sizeof vhdr);
        net_rx_pkt_set_vhdr(pkt, &vhdr);
        buf += sizeof vhdr;
        size -= sizeof vhdr;
    }
    // The frame is worked on in a copy of our own: checksum completion writes into it.
    std::vector<uint8_t> frame(buf, buf + size);
    // Zeros bring a short frame to the Ethernet minimum without its check sequence, so 42 bytes
    // become 60. The header reads in the filter rely on this as well.
    if (frame.size() < MIN_FRAME) {
        frame.resize(MIN_FRAME, 0);
    }
    size = frame.size();

    net_rx_pkt_set_packet_type(pkt, get_eth_packet_type(frame.data()));
    if (!vmxnet3_rx_filter_may_indicate(s, frame.data(), size)) {
        return ssize_t(size);
    }
    // Must come before the checksum step and indicate_packet, which both ask the packet for these
    // protocols.
    net_rx_pkt_set_protocols(pkt, frame);
    rx_need_csum_calculate(pkt, frame.data(), size);
    const iovec iov{frame.data(), size};
    net_rx_pkt_attach_iovec(pkt, {&iov, 1}, 0, s->rx_vlan_stripping);
    return indicate_packet(s) ? ssize_t(size) : -1;
}

}  // namespace zova
