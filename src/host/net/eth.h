// Stateless helpers on Ethernet frames: Internet checksums, the two CRC-32 forms of multicast hashing,
// VLAN headers, the GSO type of a frame and the padding of short frames. All header fields are
// big-endian on the wire.

#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <span>

struct iovec;

namespace zova {

inline constexpr size_t ETH_HLEN = 14;
inline constexpr size_t ETH_ZLEN = 60;
inline constexpr size_t VLAN_HLEN = 4;
inline constexpr uint16_t ETH_P_IP = 0x0800;
inline constexpr uint16_t ETH_P_IPV6 = 0x86dd;
inline constexpr uint16_t ETH_P_VLAN = 0x8100;
inline constexpr uint16_t ETH_P_DVLAN = 0x88a8;
inline constexpr uint16_t ETH_P_UNKNOWN = 0xffff;
inline constexpr uint8_t IP_PROTO_TCP = 6;
inline constexpr uint8_t IP_PROTO_UDP = 17;

// Which checksums net_checksum_calculate() rewrites.
inline constexpr int CSUM_IP = 1;
inline constexpr int CSUM_TCP = 2;
inline constexpr int CSUM_UDP = 4;
inline constexpr int CSUM_ALL = CSUM_IP | CSUM_TCP | CSUM_UDP;

struct EthIp4HdrInfo {
    uint8_t ip4_hdr[20]{};
    bool fragment = false;
};

struct EthIp6HdrInfo {
    uint8_t l4proto = 0;
    size_t full_hdr_len = 0;
    uint8_t ip6_hdr[40]{};
    bool has_ext_hdrs = false;
    bool rss_ex_src_valid = false;
    uint8_t rss_ex_src[16]{};
    bool rss_ex_dst_valid = false;
    uint8_t rss_ex_dst[16]{};
    bool fragment = false;
};

struct EthL4HdrInfo {
    uint8_t hdr[20]{};  ///< TCP's 20 bytes, or UDP's 8.
    bool has_tcp_data = false;
};

/// Sums big-endian 16-bit words; an odd `position` continues an odd-length earlier range.
uint32_t net_checksum_add_cont(size_t length, const uint8_t* data, int position);
inline uint32_t net_checksum_add(size_t length, const uint8_t* data) { return net_checksum_add_cont(length, data, 0); }
uint16_t net_checksum_finish(uint32_t sum);
/// `addresses` are the 8 bytes of the IPv4 source and destination.
uint16_t net_checksum_tcpudp(uint16_t length, uint16_t protocol, const uint8_t* addresses, const uint8_t* data);
uint32_t net_checksum_add_iov(std::span<const iovec> iov, size_t offset, size_t length, uint32_t position);
/// Rewrites the IPv4, TCP and UDP checksums that `which` names, reading nothing beyond `length`.
void net_checksum_calculate(uint8_t* frame, size_t length, int which);

/// The protocols of a frame and where their headers start; headers are copied into the infos.
void eth_get_protocols(std::span<const iovec> iov, bool* hasip4, bool* hasip6, bool* hasudp, bool* hastcp,
                       size_t* l3hdr_off, size_t* l4hdr_off, size_t* l5hdr_off, EthIp6HdrInfo* ip6hdr_info,
                       EthIp4HdrInfo* ip4hdr_info, EthL4HdrInfo* l4hdr_info);
/// Walks the IPv6 header at `offset` and its extension headers. False when the frame ends first.
bool eth_parse_ipv6_hdr(std::span<const iovec> iov, size_t offset, EthIp6HdrInfo* info);
uint16_t eth_get_l3_proto(std::span<const iovec> iov, size_t l2_length);
/// 0 none, 1 TCPv4, 3 UDP, 4 TCPv6; plus 0x80 when the IP header says congestion was met.
uint8_t eth_get_gso_type(uint16_t l3_proto, const uint8_t* l3_header, uint8_t l4_proto);
/// `header` has room for a tag after its 14 bytes.
void eth_setup_vlan_headers(uint8_t* header, uint16_t vlan_tag, uint16_t vlan_ethtype, bool* is_new);
/// Takes the outer tag (and a second VLAN tag behind it) off the frame at `offset`: writes the new
/// Ethernet header (and the inner tag) to `new_header` and answers its length, 14 or 18; 0 without a tag.
size_t eth_strip_vlan(std::span<const iovec> iov, size_t offset, uint8_t* new_header, size_t* payload_offset,
                      uint16_t* tci);
/// The same for exactly one tag of EtherType `vet`: 14, or 0.
size_t eth_strip_vlan_ex(std::span<const iovec> iov, size_t offset, uint16_t vet, uint8_t* new_header,
                         size_t* payload_offset, uint16_t* tci);
/// Sets the fragment field and total length of an IPv4 frame's header; `fragment_offset` is in bytes.
void eth_setup_ip4_fragmentation(const uint8_t* l2_header, size_t l2_length, uint8_t* ip_header, size_t ip_length,
                                 size_t payload_length, size_t fragment_offset, bool more_fragments);
void eth_fix_ip4_checksum(uint8_t* ip_header, size_t length);
uint32_t eth_calc_ip4_pseudo_hdr_csum(const uint8_t* ip_header, uint16_t l4_length, uint32_t* size);
uint32_t eth_calc_ip6_pseudo_hdr_csum(const uint8_t* ip6_header, uint16_t l4_length, uint8_t l4_proto, uint32_t* size);
/// Copies a frame shorter than 60 bytes into `padded`, zero-filled to 60 bytes, and answers true.
bool eth_pad_short_frame(uint8_t* padded, size_t* padded_length, const uint8_t* frame, size_t length);

uint32_t net_crc32(const uint8_t* data, size_t length);
uint32_t net_crc32_le(const uint8_t* data, size_t length);

}  // namespace zova
