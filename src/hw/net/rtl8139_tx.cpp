// The RTL8139C+ transmit path: the four C mode slots, the C+ descriptor ring with its checksum offload, TCP
// segmentation and 802.1Q tags, and the tally counters written to guest memory.

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <vector>

#include "base/trace/trace.h"
#include "base/util/byte_order.h"
#include "host/net/eth.h"
#include "host/net/net.h"
#include "hw/net/rtl8139.h"
#include "hw/pci/pci.h"

namespace zova {
namespace {

ZOVA_TRACE_EVENT(rtl8139_cplus_tx, "C+ Tx: descriptor %u at 0x%" PRIx64 " dw0 0x%08x dw1 0x%08x");
ZOVA_TRACE_EVENT(rtl8139_transmit, "Transmit slot %u, %u bytes from 0x%08x");
ZOVA_TRACE_EVENT(rtl8139_transfer, "Frame of %zu bytes%s%s");
ZOVA_TRACE_EVENT(rtl8139_tso, "Segmentation: mss %u, tcp header %u, data %u");
ZOVA_TRACE_EVENT(rtl8139_tally_dump, "Tally counters to 0x%" PRIx64);

void rtl8139_transfer_frame(RTL8139State* s, const uint8_t* buf, size_t size, const uint8_t* dot1q_buf) {
    if (!size) {
        return;
    }
    const bool tagged = dot1q_buf && size >= 12;
    const bool loopback = (s->TxConfig & TxLoopBack) == TxLoopBack;
    trace_rtl8139_transfer(size, tagged ? " tagged" : "", loopback ? " looped back" : "");
    NetClientState* nc = queue_of(s);
    if (tagged) {
        const iovec iov[3] = {
            {const_cast<uint8_t*>(buf), 12},
            {const_cast<uint8_t*>(dot1q_buf), 4},
            {const_cast<uint8_t*>(buf + 12), size - 12},
        };
        if (loopback) {
            zova_receive_packet_iov(nc, iov);
        } else {
            zova_sendv_packet(nc, iov);
        }
        return;
    }
    if (loopback) {
        zova_receive_packet(nc, buf, size);
    } else {
        zova_send_packet(nc, buf, size);
    }
}

bool rtl8139_transmit_one(RTL8139State* s, uint32_t descriptor) {
    if (!rtl8139_transmitter_enabled(s) || (s->TxStatus[descriptor] & TxHostOwns)) {
        return false;
    }
    const uint32_t txsize = s->TxStatus[descriptor] & 0x1fff;
    uint8_t txbuffer[TX_C_BUFFER_SIZE];
    trace_rtl8139_transmit(descriptor, txsize, s->TxAddr[descriptor]);
    pci_dma_read(s, s->TxAddr[descriptor], txbuffer, txsize);
    s->TxStatus[descriptor] |= TxHostOwns | TxStatOK;
    rtl8139_transfer_frame(s, txbuffer, txsize, nullptr);
    s->IntrStatus |= TxOK;
    rtl8139_update_irq(s);
    return true;
}

}  // namespace

void rtl8139_transmit(RTL8139State* s) {
    const uint32_t descriptor = s->currTxDesc;
    if (rtl8139_transmit_one(s, descriptor)) {
        ++s->currTxDesc;
        s->currTxDesc &= 3;
    }
}

namespace {

uint16_t ip_checksum(const uint8_t* data, size_t length) { return net_checksum_finish(net_checksum_add(length, data)); }

// The TCP or UDP checksum of an IPv4 payload, over the pseudo header and `length` payload bytes.
uint16_t rtl8139_l4_checksum(const uint8_t* ip, uint8_t protocol, const uint8_t* payload, uint32_t length) {
    uint8_t pseudo[12];
    std::memcpy(pseudo, ip + 12, 8);
    pseudo[8] = 0;
    pseudo[9] = protocol;
    pseudo[10] = uint8_t(length >> 8);
    pseudo[11] = uint8_t(length);
    uint32_t sum = net_checksum_add(sizeof pseudo, pseudo);
    sum += net_checksum_add(length, payload);
    return net_checksum_finish(sum);
}

constexpr size_t ETH_HLEN = 14;
constexpr uint8_t IP_PROTO_TCP = 6;
constexpr uint8_t IP_PROTO_UDP = 17;
constexpr uint8_t TCP_FLAG_FIN = 0x01;
constexpr uint8_t TCP_FLAG_PSH = 0x08;

// Processes an assembled C+ frame: checksums, segmentation and the tag. Returns whether the frame, as it now
// stands, still has to go out (segmentation sends its own pieces).
bool rtl8139_cplus_offload(RTL8139State* s, uint8_t* frame, size_t size, uint32_t txdw0, const uint8_t* dot1q) {
    if (!(txdw0 & (CP_TX_IPCS | CP_TX_UDPCS | CP_TX_TCPCS | CP_TX_LGSEN))) {
        return true;
    }
    if (size < ETH_HLEN + 20 || load_be<uint16_t>(frame + 12) != 0x0800) {
        return true;
    }
    uint8_t* ip = frame + ETH_HLEN;
    if ((ip[0] >> 4) != 4) {
        return true;
    }
    const uint32_t hlen = (ip[0] & 0x0f) * 4u;
    if (hlen < 20 || hlen > size - ETH_HLEN) {
        return true;
    }
    const uint32_t ip_data_len_total = load_be<uint16_t>(ip + 2);
    if (ip_data_len_total < hlen || ip_data_len_total > size - ETH_HLEN) {
        return true;
    }
    const uint32_t ip_data_len = ip_data_len_total - hlen;
    const uint8_t ip_protocol = ip[9];

    if (!(txdw0 & CP_TX_LGSEN) && (txdw0 & CP_TX_IPCS)) {
        store_be<uint16_t>(ip + 10, 0);
        store_be<uint16_t>(ip + 10, ip_checksum(ip, hlen));
    }

    if (txdw0 & CP_TX_LGSEN) {
        if (ip_protocol != IP_PROTO_TCP) {
            return true;
        }
        const uint32_t mss = (txdw0 >> CP_TC_LGSEN_MSS_SHIFT) & CP_TC_LGSEN_MSS_MASK;
        if (ip_data_len < 20 || mss == 0) {
            return true;
        }
        uint8_t* tcp = ip + hlen;
        const uint32_t tcp_hlen = (tcp[12] >> 4) * 4u;
        if (tcp_hlen < 20 || tcp_hlen > ip_data_len) {
            return true;
        }
        const uint32_t tcp_data_len = ip_data_len - tcp_hlen;
        trace_rtl8139_tso(mss, tcp_hlen, tcp_data_len);

        uint8_t saved_ip_header[60];
        std::memcpy(saved_ip_header, ip, hlen);
        const uint8_t tcp_flags = tcp[13];
        uint32_t seq = uint32_t(tcp[4]) << 24 | uint32_t(tcp[5]) << 16 | uint32_t(tcp[6]) << 8 | tcp[7];
        const uint16_t ip_id = load_be<uint16_t>(saved_ip_header + 4);
        uint8_t* data = tcp + tcp_hlen;

        for (uint32_t offset = 0; offset < tcp_data_len; offset += mss) {
            const bool last = offset + mss >= tcp_data_len;
            const uint32_t chunk = last ? tcp_data_len - offset : mss;
            if (offset > 0) {
                std::memmove(data, data + offset, chunk);
            }
            tcp[13] = last ? tcp_flags : uint8_t(tcp_flags & ~(TCP_FLAG_PSH | TCP_FLAG_FIN));
            tcp[4] = uint8_t(seq >> 24);
            tcp[5] = uint8_t(seq >> 16);
            tcp[6] = uint8_t(seq >> 8);
            tcp[7] = uint8_t(seq);
            store_be<uint16_t>(tcp + 16, 0);
            store_be<uint16_t>(tcp + 16, rtl8139_l4_checksum(saved_ip_header, IP_PROTO_TCP, tcp, tcp_hlen + chunk));

            std::memcpy(ip, saved_ip_header, hlen);
            store_be<uint16_t>(ip + 2, uint16_t(hlen + tcp_hlen + chunk));
            store_be<uint16_t>(ip + 4, uint16_t(ip_id + offset / mss));
            store_be<uint16_t>(ip + 10, 0);
            store_be<uint16_t>(ip + 10, ip_checksum(ip, hlen));

            rtl8139_transfer_frame(s, frame, ETH_HLEN + hlen + tcp_hlen + chunk, dot1q);
            seq += chunk;
        }
        return false;
    }

    if ((txdw0 & CP_TX_TCPCS) && ip_protocol == IP_PROTO_TCP) {
        uint8_t* tcp = ip + hlen;
        store_be<uint16_t>(tcp + 16, 0);
        store_be<uint16_t>(tcp + 16, rtl8139_l4_checksum(ip, IP_PROTO_TCP, tcp, ip_data_len));
    } else if ((txdw0 & CP_TX_UDPCS) && ip_protocol == IP_PROTO_UDP) {
        uint8_t* udp = ip + hlen;
        store_be<uint16_t>(udp + 6, 0);
        store_be<uint16_t>(udp + 6, rtl8139_l4_checksum(ip, IP_PROTO_UDP, udp, ip_data_len));
    }
    return true;
}

// Returns whether a descriptor was processed.
bool rtl8139_cplus_transmit_one(RTL8139State* s) {
    if (!rtl8139_transmitter_enabled(s) || !rtl8139_cp_transmitter_enabled(s)) {
        return false;
    }
    const uint32_t descriptor = s->currCPlusTxDesc;
    const uint64_t cplus_tx_ring_desc = rtl8139_addr64(s->TxAddr[0], s->TxAddr[1]) + 16 * uint64_t(descriptor);
    uint32_t words[4];
    pci_dma_read(s, cplus_tx_ring_desc, words, sizeof words);
    uint32_t txdw0 = to_order<std::endian::little>(words[0]);
    const uint32_t txdw1 = to_order<std::endian::little>(words[1]);
    const uint64_t tx_addr =
        rtl8139_addr64(to_order<std::endian::little>(words[2]), to_order<std::endian::little>(words[3]));
    trace_rtl8139_cplus_tx(descriptor, cplus_tx_ring_desc, txdw0, txdw1);

    if (!(txdw0 & CP_OWN)) {
        return false;
    }
    if (txdw0 & CP_FS) {
        s->cplus_txbuffer_offset = 0;
    }
    if (s->cplus_txbuffer.empty()) {
        s->cplus_txbuffer.resize(CP_TX_BUFFER_SIZE);
        s->cplus_txbuffer_offset = 0;
    }
    uint32_t txsize = txdw0 & CP_TX_BUFFER_SIZE_MASK;
    // Longer chains are cut at the end of the assembly buffer.
    if (s->cplus_txbuffer_offset + txsize >= CP_TX_BUFFER_SIZE) {
        txsize = CP_TX_BUFFER_SIZE - s->cplus_txbuffer_offset;
    }
    pci_dma_read(s, tx_addr, s->cplus_txbuffer.data() + s->cplus_txbuffer_offset, txsize);
    s->cplus_txbuffer_offset += txsize;

    if (txdw0 & CP_EOR) {
        s->currCPlusTxDesc = 0;
    } else {
        s->currCPlusTxDesc = (descriptor + 1) % CP_TX_DESCRIPTORS;
    }

    // The status bits cleared on completion overlap the MSS; the frame is processed with the guest's value.
    const uint32_t request = txdw0;
    txdw0 &= ~(CP_OWN | CP_TX_STATUS_UNF | CP_TX_STATUS_TES | CP_TX_STATUS_OWC | CP_TX_STATUS_LNKF | CP_TX_STATUS_EXC);
    const uint32_t back = to_order<std::endian::little>(txdw0);
    pci_dma_write(s, cplus_tx_ring_desc, &back, 4);

    if (!(txdw0 & CP_LS)) {
        return true;
    }

    uint8_t dot1q_buffer_space[4];
    const uint8_t* dot1q = nullptr;
    if (txdw1 & CP_TX_TAGC) {
        dot1q_buffer_space[0] = 0x81;
        dot1q_buffer_space[1] = 0x00;
        dot1q_buffer_space[2] = uint8_t(txdw1);
        dot1q_buffer_space[3] = uint8_t(txdw1 >> 8);
        dot1q = dot1q_buffer_space;
    }

    // The buffer leaves the device while the frame goes out, so that a frame looped back and answered by a
    // nested transmit assembles in a buffer of its own.
    std::vector<uint8_t> frame = std::move(s->cplus_txbuffer);
    const size_t size = s->cplus_txbuffer_offset;
    s->cplus_txbuffer.clear();
    s->cplus_txbuffer_offset = 0;

    const bool send = rtl8139_cplus_offload(s, frame.data(), size, request, dot1q);
    ++s->tally_counters.TxOk;
    if (send) {
        rtl8139_transfer_frame(s, frame.data(), size, dot1q);
    }
    if (s->cplus_txbuffer.empty()) {
        s->cplus_txbuffer = std::move(frame);
    }
    return true;
}

}  // namespace

void rtl8139_cplus_transmit(RTL8139State* s) {
    int count = 0;
    while (count < CP_TX_DESCRIPTORS && rtl8139_cplus_transmit_one(s)) {
        ++count;
    }
    if (count) {
        s->IntrStatus |= TxOK;
        rtl8139_update_irq(s);
    }
}

void rtl8139_tally_counters_dump(RTL8139State* s, uint64_t address) {
    const RTL8139TallyCounters& t = s->tally_counters;
    uint8_t dump[64];
    auto put = [&dump](size_t offset, uint64_t value, size_t width) {
        for (size_t i = 0; i < width; i++) {
            dump[offset + i] = uint8_t(value >> (8 * i));
        }
    };
    put(0, t.TxOk, 8);
    put(8, t.RxOk, 8);
    put(16, t.TxERR, 8);
    put(24, t.RxERR, 4);
    put(28, t.MissPkt, 2);
    put(30, t.FAE, 2);
    put(32, t.Tx1Col, 4);
    put(36, t.TxMCol, 4);
    put(40, t.RxOkPhy, 8);
    put(48, t.RxOkBrd, 8);
    put(56, t.RxOkMul, 4);
    put(60, t.TxAbt, 2);
    put(62, t.TxUndrn, 2);
    trace_rtl8139_tally_dump(address);
    pci_dma_write(s, address, dump, sizeof dump);
}

}  // namespace zova
