// An outgoing frame that a card's transmit path gathers from guest memory, one piece per descriptor buffer.
// The pieces are mapped, not copied; only the L2 and L3 headers are copied, so that they can be edited. The
// packet then leaves with a virtio-net header that describes the offloads, when the peer takes one, or after
// the offloads have been done here. One packet belongs to one device, which reuses it for every frame; main
// loop or vCPU thread, big lock held.
//
// For one frame: net_tx_pkt_add_raw_fragment for each buffer, net_tx_pkt_parse, then when it is to be sent
// net_tx_pkt_setup_vlan_header_ex, net_tx_pkt_build_vheader, net_tx_pkt_update_ip_checksums (segmentation)
// or net_tx_pkt_update_ip_hdr_checksum, net_tx_pkt_send; and always net_tx_pkt_reset at the end.

#pragma once

#include <cstddef>
#include <cstdint>

#include "host/net/vnet_hdr.h"
#include "hw/net/net_rx_pkt.h"

namespace zova {

struct NetClientState;
struct NetTxPkt;
struct PCIDevice;

/// Whether a destination address is broadcast, multicast or unicast.
EthPktType get_eth_packet_type(const uint8_t* destination);

/// `max_frags` bounds the guest pieces of one frame.
void net_tx_pkt_init(NetTxPkt** pkt, PCIDevice* owner, uint32_t max_frags, bool has_virt_hdr);
/// Accepts null. Mapped pieces must have been released by net_tx_pkt_reset.
void net_tx_pkt_uninit(NetTxPkt* pkt);

/// Maps a piece for reading through the owner's bus-master space. False when there are too many pieces or
/// the range cannot be mapped whole; a zero length is accepted and ignored.
bool net_tx_pkt_add_raw_fragment(NetTxPkt* pkt, uint64_t pa, size_t len);
bool net_tx_pkt_has_fragments(NetTxPkt* pkt);
/// Copies and checks the headers. False: the frame is not to be sent.
bool net_tx_pkt_parse(NetTxPkt* pkt);
EthPktType net_tx_pkt_get_packet_type(NetTxPkt* pkt);
uint32_t net_tx_pkt_get_total_len(NetTxPkt* pkt);
virtio_net_hdr* net_tx_pkt_get_vhdr(NetTxPkt* pkt);
/// Sets the TCI of an existing outer tag, or inserts a tag of EtherType `vlan_ethtype`.
void net_tx_pkt_setup_vlan_header_ex(NetTxPkt* pkt, uint16_t vlan, uint16_t vlan_ethtype);
/// Segmentation always asks for the checksum too.
void net_tx_pkt_build_vheader(NetTxPkt* pkt, bool tso_enable, bool csum_enable, uint32_t gso_size);
void net_tx_pkt_update_ip_checksums(NetTxPkt* pkt);
void net_tx_pkt_update_ip_hdr_checksum(NetTxPkt* pkt);
/// To the peer of `nc`. False: the frame was dropped.
bool net_tx_pkt_send(NetTxPkt* pkt, NetClientState* nc);
/// The same, but every frame comes back to `nc` as a received one.
bool net_tx_pkt_send_loopback(NetTxPkt* pkt, NetClientState* nc);
/// Accepts null.
void net_tx_pkt_reset(NetTxPkt* pkt);
void net_tx_pkt_dump(NetTxPkt* pkt);

}  // namespace zova
