// What the packet comparison and the TCP rewriter of a COLO pair share: a received frame with the positions of
// its headers and its TCP fields, the connection that frames of one flow belong to, the key that names a
// connection, and the table of connections. Main loop or IOThread of the owner only; nothing here locks.

#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <unordered_map>
#include <vector>

namespace zova {

/// One received frame. The bytes begin with the virtio-net header when `vnet_hdr_len` is not 0.
struct ColoPacket {
    std::unique_ptr<uint8_t[]> data;
    /// The IPv4 header and the transport header, set by parse_packet_early().
    uint8_t* ip = nullptr;
    uint8_t* transport = nullptr;
    int size = 0;
    int64_t creation_ms = 0;
    uint32_t vnet_hdr_len = 0;
    // TCP fields, host order; set when the comparison queues the packet.
    uint32_t tcp_seq = 0;
    uint32_t tcp_ack = 0;
    uint32_t seq_end = 0;
    uint8_t header_size = 0;
    /// All the frame holds after the headers; a frame may be longer than 64 KiB.
    uint32_t payload_size = 0;
    /// Payload bytes already matched against the other guest's.
    uint32_t offset = 0;
    uint8_t flags = 0;
};

using ColoPacketPtr = std::unique_ptr<ColoPacket>;

/// A copy of `data`, stamped with the host clock.
ColoPacketPtr colo_packet_new(std::span<const uint8_t> data, uint32_t vnet_hdr_len);
/// The same, taking over `data` of `size` bytes.
ColoPacketPtr colo_packet_new_nocopy(std::unique_ptr<uint8_t[]> data, int size, uint32_t vnet_hdr_len);

/// 0 for an untagged IPv4 frame whose IP header and, for protocols with ports, port word (and for TCP the
/// whole TCP header) lie inside the packet; `ip` and `transport` are then set. 1 otherwise.
int parse_packet_early(ColoPacket* pkt);

/// Names a connection. Addresses as in the IP header, ports in host order; 13 bytes, no padding.
struct [[gnu::packed]] ColoConnectionKey {
    uint32_t src = 0;
    uint32_t dst = 0;
    uint16_t src_port = 0;
    uint16_t dst_port = 0;
    uint8_t ip_proto = 0;
};
static_assert(sizeof(ColoConnectionKey) == 13);

/// Keys a parsed packet. With `swap` a reply gets the key of the packet it answers.
void colo_fill_connection_key(const ColoPacket* pkt, ColoConnectionKey* key, bool swap);
uint32_t colo_connection_key_hash(const ColoConnectionKey& key);
bool colo_connection_key_equal(const ColoConnectionKey& a, const ColoConnectionKey& b);

// TCP states of a connection, in the usual numbering.
enum ColoTcpState : int {
    TCPS_CLOSED,
    TCPS_LISTEN,
    TCPS_SYN_SENT,
    TCPS_SYN_RECEIVED,
    TCPS_ESTABLISHED,
    TCPS_CLOSE_WAIT,
    TCPS_FIN_WAIT_1,
    TCPS_CLOSING,
    TCPS_LAST_ACK,
    TCPS_FIN_WAIT_2,
    TCPS_TIME_WAIT,
};

/// One flow between the guests and the world. Its queues own their packets.
struct ColoConnection {
    std::deque<ColoPacketPtr> primary_list;
    std::deque<ColoPacketPtr> secondary_list;
    /// On the comparison's connection list.
    bool processing = false;
    uint8_t ip_proto = 0;
    /// End sequence of the last compared TCP data; 0 while nothing was compared.
    uint32_t compare_seq = 0;
    /// Acknowledgement numbers of the last queued primary and secondary TCP packets.
    uint32_t pack = 0;
    uint32_t sack = 0;
    /// How far the secondary guest's sequence numbers are from the primary's.
    uint32_t offset = 0;
    int tcp_state = TCPS_CLOSED;
    /// Sequence number of the secondary's FIN+ACK in a passive close.
    uint32_t fin_ack_seq = 0;
};

std::unique_ptr<ColoConnection> colo_connection_new(const ColoConnectionKey& key);

struct ColoConnectionKeyHash {
    size_t operator()(const ColoConnectionKey& key) const { return colo_connection_key_hash(key); }
};
struct ColoConnectionKeyEqual {
    bool operator()(const ColoConnectionKey& a, const ColoConnectionKey& b) const {
        return colo_connection_key_equal(a, b);
    }
};

/// Key to connection; the table owns its keys and its connections.
using ColoConnectionTable = std::unordered_map<ColoConnectionKey, std::unique_ptr<ColoConnection>,
                                               ColoConnectionKeyHash, ColoConnectionKeyEqual>;
/// The connections in the order they were first seen; the table owns them.
using ColoConnectionList = std::deque<ColoConnection*>;

/// More connections than this and the table starts over.
inline constexpr size_t HASHTABLE_MAX_SIZE = 16384;

/// The connection of `key`, made when missing. A table past its bound is emptied first, and with it
/// `conn_list`, which then holds every connection of the table.
ColoConnection* colo_connection_get(ColoConnectionTable* table, const ColoConnectionKey& key,
                                    ColoConnectionList* conn_list);
bool colo_connection_has_tracked(const ColoConnectionTable& table, const ColoConnectionKey& key);
void colo_connection_table_reset(ColoConnectionTable* table);

}  // namespace zova
