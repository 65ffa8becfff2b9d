// COLO packets and connections: the early parser that accepts untagged IPv4 frames, connection keys and the
// table that makes connections on first sight.

#include "host/net/colo.h"

#include <bit>
#include <cstring>

#include "base/async/clock.h"
#include "base/trace/trace.h"
#include "base/util/byte_order.h"
#include "host/net/eth.h"

namespace zova {

namespace {

// Turns received frames into parsed packets and finds the connection each one belongs to. A packet
// is built from bytes, then parsed to locate its IP and transport headers, then keyed, and the key
// looks up or creates an entry in the connection table. Keying reads through the pointers that
// parsing sets, so it is valid only after a parse that returned 0. The table owns the connections,
// while callers and the connection list hold plain pointers that die when the table is cleared.
ZOVA_TRACE_EVENT(colo_proxy_main, ": %s");
ZOVA_TRACE_EVENT(colo_proxy_main_vnet_info, "%s: vnet_hdr_len %u, size %d");

/// The largest virtio-net header that a packet may start with.
constexpr uint32_t VNET_HDR_MAX = 20;
constexpr size_t IP_HDR_MIN = 20;
constexpr size_t TCP_HDR_MIN = 20;

constexpr uint8_t IP_PROTO_DCCP = 33;
constexpr uint8_t IP_PROTO_ESP = 50;
constexpr uint8_t IP_PROTO_AH = 51;
constexpr uint8_t IP_PROTO_SCTP = 132;
constexpr uint8_t IP_PROTO_UDPLITE = 136;

/// Where, inside the transport header, the protocol keeps its 32-bit port word; -1 when it has none.
int port_word_offset(uint8_t protocol) {
    // ESP and AH have no ports; the word taken for them is the security parameter index, which AH
    // keeps after its first four bytes. Its halves then serve as the two port numbers.
    switch (protocol) {
    case IP_PROTO_TCP:
    case IP_PROTO_UDP:
    case IP_PROTO_DCCP:
    case IP_PROTO_ESP:
    case IP_PROTO_SCTP:
    case IP_PROTO_UDPLITE: return 0;
    case IP_PROTO_AH: return 4;
    default: return -1;
    }
}

// Reads as far as byte 17, so the caller must have checked for 18 bytes of frame. The result is 14
// without a tag, 18 with one and 22 for an outer 802.1ad tag followed by an inner VLAN tag.
size_t link_header_length(const uint8_t* frame) {
    switch (load_be<uint16_t>(frame + 12)) {
    case ETH_P_VLAN: return ETH_HLEN + VLAN_HLEN;
    case ETH_P_DVLAN:
        return load_be<uint16_t>(frame + 16) == ETH_P_VLAN ? ETH_HLEN + 2 * VLAN_HLEN : ETH_HLEN + VLAN_HLEN;
    default: return ETH_HLEN;
    }
}

/// Whether the transport fields that keys, the comparison and the rewriter read lie inside the packet.
bool transport_fits(const ColoPacket* pkt) {
    const uint8_t protocol = pkt->ip[9];
    // Cannot wrap, because the parser has already checked that the whole IP header lies inside the
    // packet.
    const size_t left = size_t(pkt->size) - size_t(pkt->transport - pkt->data.get());
    const int port_at = port_word_offset(protocol);
    if (port_at >= 0 && left < size_t(port_at) + 4) {
        return false;
    }
    if (protocol == IP_PROTO_TCP) {
        const size_t data_offset = size_t(pkt->transport[12] >> 4) * 4;
        return left >= TCP_HDR_MIN && data_offset >= TCP_HDR_MIN && left >= data_offset;
    }
    return true;
}

// Bob Jenkins' lookup3 mixing, as the common jhash form of it.
constexpr uint32_t JHASH_INITVAL = 0xdeadbeef;

void jhash_mix(uint32_t& a, uint32_t& b, uint32_t& c) {
    a -= c, a ^= std::rotl(c, 4), c += b;
    b -= a, b ^= std::rotl(a, 6), a += c;
    c -= b, c ^= std::rotl(b, 8), b += a;
    a -= c, a ^= std::rotl(c, 16), c += b;
    b -= a, b ^= std::rotl(a, 19), a += c;
    c -= b, c ^= std::rotl(b, 4), b += a;
}

void jhash_final(uint32_t& a, uint32_t& b, uint32_t& c) {
    c ^= b, c -= std::rotl(b, 14);
    a ^= c, a -= std::rotl(c, 11);
    b ^= a, b -= std::rotl(a, 25);
    c ^= b, c -= std::rotl(b, 16);
    a ^= c, a -= std::rotl(c, 4);
    b ^= a, b -= std::rotl(a, 14);
    c ^= b, c -= std::rotl(b, 24);
}

}  // namespace

ColoPacketPtr colo_packet_new(std::span<const uint8_t> data, uint32_t vnet_hdr_len) {
    // The buffer is left uninitialised because the copy fills all of it.
    auto copy = std::make_unique_for_overwrite<uint8_t[]>(data.size());
    std::memcpy(copy.get(), data.data(), data.size());
    return colo_packet_new_nocopy(std::move(copy), int(data.size()), vnet_hdr_len);
}

ColoPacketPtr colo_packet_new_nocopy(std::unique_ptr<uint8_t[]> data, int size, uint32_t vnet_hdr_len) {
    auto pkt = std::make_unique<ColoPacket>();
    pkt->data = std::move(data);
    pkt->size = size;
    pkt->creation_ms = zova_clock_now_ms(ZovaClockType::Host);
    pkt->vnet_hdr_len = vnet_hdr_len;
    return pkt;
}

int parse_packet_early(ColoPacket* pkt) {
    // Covers the EtherType and a possible second one behind a tag, the bytes that the link header
    // lookup reads next.
    if (pkt->vnet_hdr_len > VNET_HDR_MAX || size_t(pkt->size) < ETH_HLEN + VLAN_HLEN + pkt->vnet_hdr_len) {
        trace_colo_proxy_main_vnet_info("This received packet load wrong ", pkt->vnet_hdr_len, pkt->size);
        return 1;
    }
    uint8_t* frame = pkt->data.get() + pkt->vnet_hdr_len;
    const size_t l2_length = link_header_length(frame);
    if (load_be<uint16_t>(frame + 12) == ETH_P_VLAN) {
        trace_colo_proxy_main("COLO-proxy don't support vlan");
        return 1;
    }
    // An 802.1ad frame may be 22 bytes of link header, more than the size check above covers.
    if (size_t(pkt->size) < pkt->vnet_hdr_len + l2_length + IP_HDR_MIN) {
        trace_colo_proxy_main("pkt->size < network_header + network_length");
        return 1;
    }
    // The last two bytes of the link header hold the EtherType of what follows: offset 12 for a
    // 14-byte header, 16 for 18 and 20 for 22.
    if (load_be<uint16_t>(frame + l2_length - 2) != ETH_P_IP) {
        return 1;
    }
    uint8_t* ip = frame + l2_length;
    // The low nibble counts 32-bit words: 5 gives 20 bytes, 15 gives 60 with options. Values below
    // 5 are malformed and would put the transport header inside the IP header.
    const size_t ip_length = size_t(ip[0] & 0xf) * 4;
    if (ip_length < IP_HDR_MIN || size_t(pkt->size) < l2_length + pkt->vnet_hdr_len + ip_length) {
        trace_colo_proxy_main("pkt->size < network_header + network_length");
        return 1;
    }
    pkt->ip = ip;
    pkt->transport = ip + ip_length;
    if (!transport_fits(pkt)) {
        trace_colo_proxy_main("pkt->size < network_header + network_length");
        // Both pointers are cleared again, so a rejected packet does not look parsed.
        pkt->ip = pkt->transport = nullptr;
        return 1;
    }
    return 0;
}

void colo_fill_connection_key(const ColoPacket* pkt, ColoConnectionKey* key, bool swap) {
    const uint8_t protocol = pkt->ip[9];
    const int port_at = port_word_offset(protocol);
    // Protocols without a port word, such as ICMP, get zero ports, so all their packets between
    // the same two addresses share one connection.
    const uint32_t ports = port_at < 0 ? 0 : load_be<uint32_t>(pkt->transport + port_at);
    const auto source_port = uint16_t(ports >> 16);
    const auto destination_port = uint16_t(ports);
    uint32_t source = 0;
    uint32_t destination = 0;
    // Copied bytewise because the header may be unaligned; the addresses stay in network order.
    std::memcpy(&source, pkt->ip + 12, 4);
    std::memcpy(&destination, pkt->ip + 16, 4);
    key->ip_proto = protocol;
    if (swap) {
        // For a packet from A port 1000 to B port 80, the other branch gives src A, dst B,
        // src_port 80, dst_port 1000. The reply from B port 80 to A port 1000 gets the same four
        // values here. The branches must change together, or replies stop finding their
        // connection.
        key->src = destination;
        key->dst = source;
        key->src_port = source_port;
        key->dst_port = destination_port;
    } else {
        key->src = source;
        key->dst = destination;
        key->src_port = destination_port;
        key->dst_port = source_port;
    }
}

uint32_t colo_connection_key_hash(const ColoConnectionKey& key) {
    // Seeds all three words with the key's 13 bytes of length, then mixes in the fields as three
    // words and a final byte.
    uint32_t a = JHASH_INITVAL + sizeof(ColoConnectionKey);
    uint32_t b = a;
    uint32_t c = a;
    a += key.src;
    b += key.dst;
    c += uint32_t(key.src_port) | uint32_t(key.dst_port) << 16;
    jhash_mix(a, b, c);
    a += key.ip_proto;
    jhash_final(a, b, c);
    return c;
}

// Compares exactly the fields that are hashed, as the table needs equal keys to have equal hashes.
bool colo_connection_key_equal(const ColoConnectionKey& a, const ColoConnectionKey& b) {
    return a.src == b.src && a.dst == b.dst && a.src_port == b.src_port && a.dst_port == b.dst_port &&
           a.ip_proto == b.ip_proto;
}

std::unique_ptr<ColoConnection> colo_connection_new(const ColoConnectionKey& key) {
    auto conn = std::make_unique<ColoConnection>();
    // Everything else keeps its defaults: empty queues, closed TCP state and not yet marked as
    // listed.
    conn->ip_proto = key.ip_proto;
    return conn;
}

ColoConnection* colo_connection_get(ColoConnectionTable* table, const ColoConnectionKey& key,
                                    ColoConnectionList* conn_list) {
    if (auto found = table->find(key); found != table->end()) {
        return found->second.get();
    }
    auto conn = colo_connection_new(key);
    // Checked before inserting, so the table can reach 16385 entries; the next unknown key then
    // empties it. Known keys return above and never cause this.
    if (table->size() > HASHTABLE_MAX_SIZE) {
        trace_colo_proxy_main("colo proxy connection hashtable full, clear it");
        if (conn_list) {
            // The list goes first because its pointers refer to connections that clearing the
            // table destroys. Any other pointer from an earlier call dangles afterwards as well.
            conn_list->clear();
        }
        table->clear();
    }
    // Taken before ownership moves into the table. It survives rehashing, since the map holds the
    // connection through a pointer. The new connection is not added to the list here; that is left
    // to the caller.
    ColoConnection* result = conn.get();
    table->emplace(key, std::move(conn));
    return result;
}

bool colo_connection_has_tracked(const ColoConnectionTable& table, const ColoConnectionKey& key) {
    return table.contains(key);
}

// Destroys every connection together with its queued packets, so lists that point to them must be
// emptied too.
void colo_connection_table_reset(ColoConnectionTable* table) { table->clear(); }

}  // namespace zova
