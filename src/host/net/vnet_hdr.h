// The header that travels in front of a frame between a virtio network card and a back end that speaks it:
// offload requests on transmit, offload results on receive. Fields are in the order of whoever wrote them.

#pragma once

#include <cstddef>
#include <cstdint>

namespace zova {

struct virtio_net_hdr {
    uint8_t flags = 0;
    uint8_t gso_type = 0;
    uint16_t hdr_len = 0;
    uint16_t gso_size = 0;
    uint16_t csum_start = 0;
    uint16_t csum_offset = 0;
};
static_assert(sizeof(virtio_net_hdr) == 10);

/// The form with the buffer count, for mergeable receive buffers and every version-1 driver.
struct virtio_net_hdr_mrg_rxbuf {
    virtio_net_hdr hdr;
    uint16_t num_buffers = 0;
};
static_assert(sizeof(virtio_net_hdr_mrg_rxbuf) == 12);

/// The form with the receive hash.
struct virtio_net_hdr_v1_hash {
    virtio_net_hdr hdr;
    uint16_t num_buffers = 0;
    uint32_t hash_value = 0;
    uint16_t hash_report = 0;
    uint16_t padding = 0;
};
static_assert(sizeof(virtio_net_hdr_v1_hash) == 20);

inline constexpr uint8_t VIRTIO_NET_HDR_F_NEEDS_CSUM = 1;
inline constexpr uint8_t VIRTIO_NET_HDR_F_DATA_VALID = 2;
inline constexpr uint8_t VIRTIO_NET_HDR_F_RSC_INFO = 4;

inline constexpr uint8_t VIRTIO_NET_HDR_GSO_NONE = 0;
inline constexpr uint8_t VIRTIO_NET_HDR_GSO_TCPV4 = 1;
inline constexpr uint8_t VIRTIO_NET_HDR_GSO_UDP = 3;
inline constexpr uint8_t VIRTIO_NET_HDR_GSO_TCPV6 = 4;
inline constexpr uint8_t VIRTIO_NET_HDR_GSO_ECN = 0x80;

}  // namespace zova
