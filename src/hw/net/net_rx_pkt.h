// A received frame parsed once for a card's receive path: its protocols and header offsets, a stripped VLAN
// tag, its checksums and its receive-side-scaling hash. The frame is never copied: the packet describes the
// caller's buffers, which must stay valid until the next attach. One packet belongs to one device; main loop,
// big lock held.

#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "host/net/eth.h"
#include "host/net/vnet_hdr.h"

namespace zova {

enum EthPktType { ETH_PKT_UCAST = 1, ETH_PKT_MCAST, ETH_PKT_BCAST };

/// The hash inputs, by the fields they take.
enum class NetRxPktRssType {
    ip4 = 0,
    ip4_tcp = 1,
    ip6_tcp = 2,
    ip6 = 3,
    ip6_ex = 4,
    ip6_ex_tcp = 5,
    ip4_udp = 6,
    ip6_udp = 7,
    ip6_ex_udp = 8,
};

struct NetRxPkt;

struct NetRxPktDeleter {
    void operator()(NetRxPkt* pkt) const;
};
using NetRxPktPtr = std::unique_ptr<NetRxPkt, NetRxPktDeleter>;

void net_rx_pkt_init(NetRxPktPtr* pkt, bool has_virt_hdr = false);
void net_rx_pkt_uninit(NetRxPkt* pkt);

/// Takes the frame at `offset` of `iov`; with `strip_vlan` an outer 802.1Q or 802.1ad tag is taken off.
void net_rx_pkt_attach_iovec(NetRxPkt* pkt, std::span<const iovec> iov, uint16_t offset, bool strip_vlan);
/// The same, stripping only a tag whose EtherType is `vet`.
void net_rx_pkt_attach_iovec_ex(NetRxPkt* pkt, std::span<const iovec> iov, uint16_t offset, bool strip_vlan,
                                uint16_t vet);
/// Parses a flat frame for the queries alone; the attached frame stays.
void net_rx_pkt_set_protocols(NetRxPkt* pkt, std::span<const uint8_t> frame);
void net_rx_pkt_get_protocols(NetRxPkt* pkt, bool* isip4, bool* isip6, bool* isudp, bool* istcp);

size_t net_rx_pkt_get_l3_hdr_offset(NetRxPkt* pkt);
size_t net_rx_pkt_get_l4_hdr_offset(NetRxPkt* pkt);
size_t net_rx_pkt_get_l5_hdr_offset(NetRxPkt* pkt);
EthIp4HdrInfo* net_rx_pkt_get_ip4_info(NetRxPkt* pkt);
EthIp6HdrInfo* net_rx_pkt_get_ip6_info(NetRxPkt* pkt);
EthL4HdrInfo* net_rx_pkt_get_l4_info(NetRxPkt* pkt);

/// The Toeplitz hash of the fields that `type` names; the protocols it needs must have been found. `key`
/// holds at least 40 bytes.
uint32_t net_rx_pkt_calc_rss_hash(NetRxPkt* pkt, NetRxPktRssType type, const uint8_t* key);

uint16_t net_rx_pkt_get_ip_id(NetRxPkt* pkt);
bool net_rx_pkt_is_tcp_ack(NetRxPkt* pkt);
bool net_rx_pkt_has_tcp_data(NetRxPkt* pkt);

/// False where the check does not apply; `valid` is then left alone.
bool net_rx_pkt_validate_l3_csum(NetRxPkt* pkt, bool* valid);
bool net_rx_pkt_validate_l4_csum(NetRxPkt* pkt, bool* valid);
/// Recomputes the TCP or UDP checksum in the caller's buffers.
bool net_rx_pkt_fix_l4_csum(NetRxPkt* pkt);

std::span<const iovec> net_rx_pkt_get_iovec(NetRxPkt* pkt);
uint16_t net_rx_pkt_get_iovec_len(NetRxPkt* pkt);
uint32_t net_rx_pkt_get_total_len(NetRxPkt* pkt);
bool net_rx_pkt_is_vlan_stripped(NetRxPkt* pkt);
uint16_t net_rx_pkt_get_vlan_tag(NetRxPkt* pkt);
void net_rx_pkt_set_packet_type(NetRxPkt* pkt, EthPktType type);
EthPktType net_rx_pkt_get_packet_type(NetRxPkt* pkt);
bool net_rx_pkt_has_virt_hdr(NetRxPkt* pkt);
virtio_net_hdr* net_rx_pkt_get_vhdr(NetRxPkt* pkt);
void net_rx_pkt_set_vhdr(NetRxPkt* pkt, const virtio_net_hdr* vhdr);
void net_rx_pkt_set_vhdr_iovec(NetRxPkt* pkt, std::span<const iovec> iov);
void net_rx_pkt_dump(NetRxPkt* pkt);

}  // namespace zova
