// Stateless helpers on Ethernet frames.

#include "host/net/eth.h"

#include <sys/uio.h>

#include <algorithm>
#include <cassert>
#include <cstring>

#include "base/util/byte_order.h"
#include "base/util/iovec.h"
#include "base/util/log.h"

namespace zova {

uint32_t net_checksum_add_cont(size_t length, const uint8_t* data, int position) {
    uint32_t sum = 0;
    for (size_t i = 0; i < length; i++) {
        // A byte at an even place of the whole range is a high byte.
        sum += ((i + static_cast<size_t>(position)) & 1) ? data[i] : static_cast<uint32_t>(data[i]) << 8;
    }
    return sum;
}

uint16_t net_checksum_finish(uint32_t sum) {
    while (sum >> 16) {
        sum = (sum & 0xffff) + (sum >> 16);
    }
    return static_cast<uint16_t>(~sum);
}

uint16_t net_checksum_tcpudp(uint16_t length, uint16_t protocol, const uint8_t* addresses, const uint8_t* data) {
    uint32_t sum = net_checksum_add(length, data) + net_checksum_add(8, addresses);
    sum += protocol + length;
    return net_checksum_finish(sum);
}

uint32_t net_checksum_add_iov(std::span<const iovec> iov, size_t offset, size_t length, uint32_t position) {
    uint32_t sum = 0;
    for (const iovec& element : iov) {
        if (length == 0) {
            break;
        }
        if (offset >= element.iov_len) {
            offset -= element.iov_len;
            continue;
        }
        size_t take = std::min(element.iov_len - offset, length);
        sum += net_checksum_add_cont(take, static_cast<const uint8_t*>(element.iov_base) + offset,
                                     static_cast<int>(position));
        position += static_cast<uint32_t>(take);
        length -= take;
        offset = 0;
    }
    return sum;
}

namespace {

size_t l2_header_length(const uint8_t* frame, size_t length) {
    uint16_t proto = load_be<uint16_t>(frame + 12);
    if (proto == ETH_P_VLAN) {
        return ETH_HLEN + VLAN_HLEN;
    }
    if (proto == ETH_P_DVLAN) {
        if (length >= ETH_HLEN + VLAN_HLEN + 2 && load_be<uint16_t>(frame + 16) == ETH_P_VLAN) {
            return ETH_HLEN + 2 * VLAN_HLEN;
        }
        return ETH_HLEN + VLAN_HLEN;
    }
    return ETH_HLEN;
}

}  // namespace

void net_checksum_calculate(uint8_t* frame, size_t length, int which) {
    if (length < ETH_HLEN) {
        return;
    }
    const size_t l2 = l2_header_length(frame, length);
    if (length < l2 || length - l2 < 20) {
        return;
    }
    uint8_t* ip = frame + l2;
    const size_t available = length - l2;
    if ((ip[0] >> 4) != 4) {
        return;
    }
    // The header length comes from the guest: below 5 words or beyond the frame, nothing is rewritten.
    const size_t header_length = (ip[0] & 0xf) * 4u;
    if (header_length < 20 || header_length > available) {
        return;
    }
    if (which & CSUM_IP) {
        store_be<uint16_t>(ip + 10, 0);
        store_be<uint16_t>(ip + 10, net_checksum_finish(net_checksum_add(header_length, ip)));
    }
    if (load_be<uint16_t>(ip + 6) & 0x3fff) {
        return;
    }
    const size_t total = load_be<uint16_t>(ip + 2);
    if (available < total || total < header_length) {
        return;
    }
    const size_t l4_length = total - header_length;
    uint8_t* l4 = ip + header_length;
    size_t csum_offset;
    if (ip[9] == IP_PROTO_TCP && (which & CSUM_TCP) && l4_length >= 20) {
        csum_offset = 16;
    } else if (ip[9] == IP_PROTO_UDP && (which & CSUM_UDP) && l4_length >= 8) {
        csum_offset = 6;
    } else {
        return;
    }
    store_be<uint16_t>(l4 + csum_offset, 0);
    store_be<uint16_t>(l4 + csum_offset, net_checksum_tcpudp(static_cast<uint16_t>(l4_length), ip[9], ip + 12, l4));
}

uint16_t eth_get_l3_proto(std::span<const iovec> iov, size_t l2_length) {
    uint8_t proto[2];
    if (l2_length < 2 || iov_to_buf_full(iov, l2_length - 2, proto, 2) != 2) {
        return ETH_P_UNKNOWN;
    }
    return load_be<uint16_t>(proto);
}

namespace {

bool is_ipv6_extension(uint8_t type) {
    return type == 0 || type == 43 || type == 44 || type == 51 || type == 60 || type == 135;
}

// The Home Address option of a destination options header gives the packet's real source.
void ipv6_dest_options(std::span<const iovec> iov, size_t start, size_t length, EthIp6HdrInfo* info) {
    size_t at = 2;
    while (at < length) {
        uint8_t option[2];
        if (iov_to_buf_full(iov, start + at, option, 1) < 1) {
            return;
        }
        if (option[0] == 0) {
            at += 1;
            continue;
        }
        if (iov_to_buf_full(iov, start + at, option, 2) < 2 || option[1] + 2u > length - at) {
            return;
        }
        if (option[0] == 201) {
            info->rss_ex_src_valid = iov_to_buf_full(iov, start + at + 2, info->rss_ex_src, 16) == 16;
        }
        at += option[1] + 2u;
    }
}

}  // namespace

bool eth_parse_ipv6_hdr(std::span<const iovec> iov, size_t offset, EthIp6HdrInfo* info) {
    info->rss_ex_src_valid = false;
    info->rss_ex_dst_valid = false;
    info->fragment = false;
    if (iov_to_buf_full(iov, offset, info->ip6_hdr, 40) < 40) {
        return false;
    }
    info->full_hdr_len = 40;
    uint8_t next = info->ip6_hdr[6];
    if (!is_ipv6_extension(next)) {
        info->l4proto = next;
        info->has_ext_hdrs = false;
        return true;
    }
    info->has_ext_hdrs = true;
    do {
        const size_t start = offset + info->full_hdr_len;
        uint8_t ext[2];
        if (iov_to_buf_full(iov, start, ext, 2) < 2) {
            return false;
        }
        const size_t length = next == 51 ? (ext[1] + 2u) * 4u : (ext[1] + 1u) * 8u;
        if (next == 43 && ext[1] == 2) {
            uint8_t routing[8];
            if (iov_to_buf_full(iov, start, routing, 8) == 8 && routing[2] == 2 && routing[3] == 1) {
                info->rss_ex_dst_valid = iov_to_buf_full(iov, start + 8, info->rss_ex_dst, 16) == 16;
            }
        } else if (next == 60) {
            ipv6_dest_options(iov, start, length, info);
        } else if (next == 44) {
            info->fragment = true;
        }
        info->full_hdr_len += length;
        next = ext[0];
    } while (is_ipv6_extension(next));
    info->l4proto = next;
    return true;
}

void eth_get_protocols(std::span<const iovec> iov, bool* hasip4, bool* hasip6, bool* hasudp, bool* hastcp,
                       size_t* l3hdr_off, size_t* l4hdr_off, size_t* l5hdr_off, EthIp6HdrInfo* ip6hdr_info,
                       EthIp4HdrInfo* ip4hdr_info, EthL4HdrInfo* l4hdr_info) {
    *hasip4 = *hasip6 = *hasudp = *hastcp = false;
    uint8_t l2[ETH_HLEN + VLAN_HLEN];
    const size_t copied = iov_to_buf_full(iov, 0, l2, sizeof l2);
    const size_t l2_length = copied < sizeof l2 ? copied : l2_header_length(l2, copied);
    *l3hdr_off = l2_length;
    const uint16_t proto = eth_get_l3_proto(iov, l2_length);
    size_t l4_length = 0;
    bool fragment = false;
    if (proto == ETH_P_IP) {
        if (iov_total_length(iov) < l2_length) {
            return;
        }
        *hasip4 = true;
        if (iov_to_buf_full(iov, l2_length, ip4hdr_info->ip4_hdr, 20) < 20) {
            return;
        }
        const uint8_t* ip = ip4hdr_info->ip4_hdr;
        if ((ip[0] >> 4) == 4) {
            *hastcp = ip[9] == IP_PROTO_TCP;
            *hasudp = ip[9] == IP_PROTO_UDP;
        }
        fragment = ip4hdr_info->fragment = (load_be<uint16_t>(ip + 6) & 0x3fff) != 0;
        const size_t header_length = (ip[0] & 0xf) * 4u;
        *l4hdr_off = l2_length + header_length;
        const size_t total = load_be<uint16_t>(ip + 2);
        l4_length = total > header_length ? total - header_length : 0;
    } else if (proto == ETH_P_IPV6) {
        *hasip6 = true;
        if (!eth_parse_ipv6_hdr(iov, l2_length, ip6hdr_info)) {
            return;
        }
        *hastcp = ip6hdr_info->l4proto == IP_PROTO_TCP;
        *hasudp = ip6hdr_info->l4proto == IP_PROTO_UDP;
        *l4hdr_off = l2_length + ip6hdr_info->full_hdr_len;
        fragment = ip6hdr_info->fragment;
        const size_t payload = load_be<uint16_t>(ip6hdr_info->ip6_hdr + 4);
        const size_t extensions = ip6hdr_info->full_hdr_len - 40;
        l4_length = payload > extensions ? payload - extensions : 0;
    }
    if (fragment) {
        return;
    }
    if (*hastcp) {
        if (iov_to_buf_full(iov, *l4hdr_off, l4hdr_info->hdr, 20) < 20) {
            *hastcp = false;
            return;
        }
        const size_t data_offset = (l4hdr_info->hdr[12] >> 4) * 4u;
        *l5hdr_off = *l4hdr_off + data_offset;
        l4hdr_info->has_tcp_data = l4_length > data_offset;
    } else if (*hasudp) {
        if (iov_to_buf_full(iov, *l4hdr_off, l4hdr_info->hdr, 8) < 8) {
            *hasudp = false;
            return;
        }
        *l5hdr_off = *l4hdr_off + 8;
    }
}

uint8_t eth_get_gso_type(uint16_t l3_proto, const uint8_t* l3_header, uint8_t l4_proto) {
    constexpr uint8_t ECN = 0x80;
    uint8_t ecn = 0;
    if (l3_proto == ETH_P_IP && (l3_header[0] >> 4) == 4) {
        ecn = (l3_header[1] & 3) == 3 ? ECN : 0;
        if (l4_proto == IP_PROTO_TCP) {
            return 1 | ecn;
        }
        if (l4_proto == IP_PROTO_UDP) {
            return 3 | ecn;
        }
    } else if (l3_proto == ETH_P_IPV6) {
        // The traffic class straddles the first two bytes.
        const uint8_t traffic_class = static_cast<uint8_t>((load_be<uint16_t>(l3_header) >> 4) & 0xff);
        ecn = (traffic_class & 3) == 3 ? ECN : 0;
        if (l4_proto == IP_PROTO_TCP) {
            return 4 | ecn;
        }
    }
    log_unimp("eth_get_gso_type: probably not GSO frame, unknown L3 protocol: 0x%04x\n", l3_proto);
    return ecn;
}

void eth_setup_vlan_headers(uint8_t* header, uint16_t vlan_tag, uint16_t vlan_ethtype, bool* is_new) {
    const uint16_t proto = load_be<uint16_t>(header + 12);
    if (proto == ETH_P_VLAN || proto == ETH_P_DVLAN) {
        store_be<uint16_t>(header + 14, vlan_tag);
        *is_new = false;
        return;
    }
    store_be<uint16_t>(header + 16, proto);
    store_be<uint16_t>(header + 12, vlan_ethtype);
    store_be<uint16_t>(header + 14, vlan_tag);
    *is_new = true;
}

size_t eth_strip_vlan(std::span<const iovec> iov, size_t offset, uint8_t* new_header, size_t* payload_offset,
                      uint16_t* tci) {
    if (iov_to_buf_full(iov, offset, new_header, ETH_HLEN) < ETH_HLEN) {
        return 0;
    }
    const uint16_t proto = load_be<uint16_t>(new_header + 12);
    if (proto != ETH_P_VLAN && proto != ETH_P_DVLAN) {
        return 0;
    }
    uint8_t tag[VLAN_HLEN];
    if (iov_to_buf_full(iov, offset + ETH_HLEN, tag, VLAN_HLEN) < VLAN_HLEN) {
        return 0;
    }
    memcpy(new_header + 12, tag + 2, 2);
    *tci = load_be<uint16_t>(tag);
    *payload_offset = offset + ETH_HLEN + VLAN_HLEN;
    if (load_be<uint16_t>(tag + 2) != ETH_P_VLAN) {
        return ETH_HLEN;
    }
    if (iov_to_buf_full(iov, *payload_offset, new_header + ETH_HLEN, VLAN_HLEN) < VLAN_HLEN) {
        return 0;
    }
    *payload_offset += VLAN_HLEN;
    return ETH_HLEN + VLAN_HLEN;
}

size_t eth_strip_vlan_ex(std::span<const iovec> iov, size_t offset, uint16_t vet, uint8_t* new_header,
                         size_t* payload_offset, uint16_t* tci) {
    if (iov_to_buf_full(iov, offset, new_header, ETH_HLEN) < ETH_HLEN || load_be<uint16_t>(new_header + 12) != vet) {
        return 0;
    }
    uint8_t tag[VLAN_HLEN];
    if (iov_to_buf_full(iov, offset + ETH_HLEN, tag, VLAN_HLEN) < VLAN_HLEN) {
        return 0;
    }
    memcpy(new_header + 12, tag + 2, 2);
    *tci = load_be<uint16_t>(tag);
    *payload_offset = offset + ETH_HLEN + VLAN_HLEN;
    return ETH_HLEN;
}

void eth_setup_ip4_fragmentation(const uint8_t* l2_header, size_t l2_length, uint8_t* ip_header, size_t ip_length,
                                 size_t payload_length, size_t fragment_offset, bool more_fragments) {
    const iovec l2{const_cast<uint8_t*>(l2_header), l2_length};
    if (eth_get_l3_proto({&l2, 1}, l2_length) != ETH_P_IP) {
        return;
    }
    assert(fragment_offset % 8 == 0 && fragment_offset < 65536);
    uint16_t field = static_cast<uint16_t>((load_be<uint16_t>(ip_header + 6) & 0xc000) | (fragment_offset / 8));
    if (more_fragments) {
        field |= 0x2000;
    }
    store_be<uint16_t>(ip_header + 6, field);
    store_be<uint16_t>(ip_header + 2, static_cast<uint16_t>(payload_length + ip_length));
}

void eth_fix_ip4_checksum(uint8_t* ip_header, size_t length) {
    store_be<uint16_t>(ip_header + 10, 0);
    store_be<uint16_t>(ip_header + 10, net_checksum_finish(net_checksum_add(length, ip_header)));
}

uint32_t eth_calc_ip4_pseudo_hdr_csum(const uint8_t* ip_header, uint16_t l4_length, uint32_t* size) {
    uint8_t pseudo[12];
    memcpy(pseudo, ip_header + 12, 8);
    pseudo[8] = 0;
    pseudo[9] = ip_header[9];
    store_be<uint16_t>(pseudo + 10, l4_length);
    *size = sizeof pseudo;
    return net_checksum_add(sizeof pseudo, pseudo);
}

uint32_t eth_calc_ip6_pseudo_hdr_csum(const uint8_t* ip6_header, uint16_t l4_length, uint8_t l4_proto, uint32_t* size) {
    uint8_t pseudo[40];
    memcpy(pseudo, ip6_header + 8, 32);
    store_be<uint32_t>(pseudo + 32, l4_length);
    pseudo[36] = pseudo[37] = pseudo[38] = 0;
    pseudo[39] = l4_proto;
    *size = sizeof pseudo;
    return net_checksum_add(sizeof pseudo, pseudo);
}

bool eth_pad_short_frame(uint8_t* padded, size_t* padded_length, const uint8_t* frame, size_t length) {
    assert(*padded_length >= ETH_ZLEN);
    if (length >= ETH_ZLEN) {
        return false;
    }
    memcpy(padded, frame, length);
    memset(padded + length, 0, ETH_ZLEN - length);
    *padded_length = ETH_ZLEN;
    return true;
}

uint32_t net_crc32(const uint8_t* data, size_t length) {
    uint32_t crc = 0xffffffff;
    for (size_t i = 0; i < length; i++) {
        uint8_t byte = data[i];
        for (int bit = 0; bit < 8; bit++, byte >>= 1) {
            const uint32_t carry = ((crc & 0x80000000u) ? 1 : 0) ^ (byte & 1);
            crc <<= 1;
            if (carry) {
                crc = (crc ^ 0x04c11db6) | carry;
            }
        }
    }
    return crc;
}

uint32_t net_crc32_le(const uint8_t* data, size_t length) {
    uint32_t crc = 0xffffffff;
    for (size_t i = 0; i < length; i++) {
        uint8_t byte = data[i];
        for (int bit = 0; bit < 8; bit++, byte >>= 1) {
            const uint32_t carry = (crc & 1) ^ (byte & 1);
            crc >>= 1;
            if (carry) {
                crc ^= 0xedb88320;
            }
        }
    }
    return crc;
}

}  // namespace zova
