// The rewriter filter, on the secondary machine of a COLO pair: the secondary guest answers the primary's TCP
// connections with sequence numbers of its own choosing. The filter learns the difference during each handshake
// and shifts the acknowledgements going to the guest and the sequence numbers coming from it, so that both ends
// see one connection. Checkpoints make the guests' numbers equal again.

#include <cstring>
#include <memory>
#include <utility>

#include "base/trace/trace.h"
#include "base/util/byte_order.h"
#include "base/util/error.h"
#include "base/util/format.h"
#include "base/util/hook.h"
#include "base/util/iovec.h"
#include "base/zom/property.h"
#include "base/zom/type.h"
#include "host/net/colo.h"
#include "host/net/eth.h"
#include "host/net/filter.h"
#include "host/net/net.h"
#include "host/net/queue.h"

namespace zova {

namespace {

ZOVA_TRACE_EVENT(colo_filter_rewriter_pkt_info, "%s: src/dst: %s/%s p: seq/ack=%u/%u  flags=0x%x");
ZOVA_TRACE_EVENT(colo_filter_rewriter_conn_offset, ": offset=%u");

inline constexpr char TYPE_FILTER_REWRITER[] = "filter-rewriter";

constexpr uint8_t TH_FIN = 0x01;
constexpr uint8_t TH_SYN = 0x02;
constexpr uint8_t TH_ACK = 0x10;

struct RewriterFilter : NetFilter {
    NetQueue* incoming_queue = nullptr;
    std::unique_ptr<ColoConnectionTable> connection_track_table;
    bool vnet_hdr = false;
    /// After a failover with no offset outstanding: connections opened from now on are left alone.
    bool failover_mode = false;
};

[[maybe_unused]] inline constexpr ObjectCast<RewriterFilter> FILTER_REWRITER{TYPE_FILTER_REWRITER};

// The TCP header's fields, at the packet's transport header, which the parser made sure is whole.
uint32_t tcp_seq(const ColoPacket* pkt) { return load_be<uint32_t>(pkt->transport + 4); }
uint32_t tcp_ack(const ColoPacket* pkt) { return load_be<uint32_t>(pkt->transport + 8); }
uint8_t tcp_flags(const ColoPacket* pkt) { return pkt->transport[13]; }

void recompute_tcp_checksum(ColoPacket* pkt) {
    net_checksum_calculate(pkt->data.get() + pkt->vnet_hdr_len, size_t(pkt->size) - pkt->vnet_hdr_len, CSUM_TCP);
}

std::string ip_text(const uint8_t* address) {
    return string_printf("%u.%u.%u.%u", address[0], address[1], address[2], address[3]);
}

void trace_packet(const char* handler, const ColoPacket* pkt, const ColoConnection* conn) {
    if (trace_colo_filter_rewriter_pkt_info_enabled()) {
        trace_colo_filter_rewriter_pkt_info(handler, ip_text(pkt->ip + 12).c_str(), ip_text(pkt->ip + 16).c_str(),
                                            tcp_seq(pkt), tcp_ack(pkt), tcp_flags(pkt));
        trace_colo_filter_rewriter_conn_offset(conn->offset);
    }
}

void remove_connection(RewriterFilter* s, const ColoConnectionKey& key) { s->connection_track_table->erase(key); }

/// Packets from the back end, on their way to the secondary guest.
void handle_primary_tcp_pkt(RewriterFilter* s, ColoConnection* conn, ColoPacket* pkt, const ColoConnectionKey& key) {
    trace_packet("handle_primary_tcp_pkt", pkt, conn);
    const uint8_t flags = tcp_flags(pkt);
    if ((flags & (TH_SYN | TH_ACK)) == (TH_SYN | TH_ACK)) {
        if (conn->tcp_state == TCPS_SYN_SENT) {
            conn->tcp_state = TCPS_ESTABLISHED;
        }
    } else if ((flags & (TH_SYN | TH_ACK)) == TH_SYN) {
        conn->tcp_state = TCPS_SYN_RECEIVED;
    } else if ((flags & (TH_SYN | TH_ACK)) == TH_ACK) {
        // In the primary's numbers, like the sequence number of the guest's FIN recorded for a passive close.
        const uint32_t ack = tcp_ack(pkt);
        if (conn->tcp_state == TCPS_SYN_RECEIVED) {
            // The client acknowledges the primary's initial number: what is left is the difference.
            conn->offset -= ack - 1;
            conn->tcp_state = TCPS_ESTABLISHED;
        }
        if (conn->offset) {
            store_be<uint32_t>(pkt->transport + 8, ack + conn->offset);
            recompute_tcp_checksum(pkt);
        }
        if (conn->tcp_state == TCPS_LAST_ACK) {
            if (ack == conn->fin_ack_seq + 1) {
                // The passive close is done.
                conn->tcp_state = TCPS_CLOSED;
                remove_connection(s, key);
            }
            return;
        }
    }
    if (flags & TH_FIN) {
        if (conn->tcp_state == TCPS_ESTABLISHED) {
            conn->tcp_state = TCPS_CLOSE_WAIT;
        } else if (conn->tcp_state == TCPS_FIN_WAIT_1) {
            // The active close is done.
            conn->tcp_state = TCPS_CLOSED;
            remove_connection(s, key);
        }
    }
}

/// Packets that the secondary guest sends.
void handle_secondary_tcp_pkt(ColoConnection* conn, ColoPacket* pkt) {
    trace_packet("handle_secondary_tcp_pkt", pkt, conn);
    const uint8_t flags = tcp_flags(pkt);
    if ((flags & (TH_SYN | TH_ACK)) == (TH_SYN | TH_ACK) && conn->tcp_state == TCPS_SYN_RECEIVED) {
        // The secondary's initial number; the client's first acknowledgement makes it a difference.
        conn->offset = tcp_seq(pkt);
    }
    if ((flags & (TH_SYN | TH_ACK)) == TH_SYN && conn->tcp_state == TCPS_CLOSED) {
        conn->tcp_state = TCPS_SYN_SENT;
    }
    if ((flags & (TH_SYN | TH_ACK)) == TH_ACK && conn->offset) {
        store_be<uint32_t>(pkt->transport + 4, tcp_seq(pkt) - conn->offset);
        recompute_tcp_checksum(pkt);
    }
    if (conn->tcp_state == TCPS_CLOSE_WAIT && (flags & (TH_FIN | TH_ACK)) == (TH_FIN | TH_ACK)) {
        conn->fin_ack_seq = tcp_seq(pkt);
        conn->tcp_state = TCPS_LAST_ACK;
    }
    if (conn->tcp_state == TCPS_ESTABLISHED && (flags & (TH_FIN | TH_ACK)) == TH_FIN) {
        conn->tcp_state = TCPS_FIN_WAIT_1;
    }
}

ssize_t colo_rewriter_receive_iov(RewriterFilter* s, NetClientState* sender, unsigned, std::span<const iovec> iov,
                                  NetPacketSent) {
    const size_t size = iov_total_length(iov);
    auto buf = std::make_unique_for_overwrite<uint8_t[]>(size);
    iov_to_buf_full(iov, 0, buf.get(), size);
    const uint32_t vnet_hdr_len = s->vnet_hdr ? uint32_t(s->netdev->vnet_hdr_len) : 0;
    ColoPacketPtr pkt = colo_packet_new_nocopy(std::move(buf), int(size), vnet_hdr_len);
    if (parse_packet_early(pkt.get()) != 0 || pkt->ip[9] != IP_PROTO_TCP) {
        return 0;
    }
    const bool from_backend = sender == s->netdev;
    ColoConnectionKey key;
    colo_fill_connection_key(pkt.get(), &key, from_backend);
    if (s->failover_mode && !colo_connection_has_tracked(*s->connection_track_table, key)) {
        return 0;
    }
    ColoConnection* conn = colo_connection_get(s->connection_track_table.get(), key, nullptr);
    if (from_backend) {
        handle_primary_tcp_pkt(s, conn, pkt.get(), key);
    } else {
        handle_secondary_tcp_pkt(conn, pkt.get());
    }
    zova_net_queue_send(s->incoming_queue, sender, 0, pkt->data.get(), size_t(pkt->size), nullptr);
    return 1;
}

void colo_rewriter_setup(RewriterFilter* s, Error**) {
    s->connection_track_table = std::make_unique<ColoConnectionTable>();
    s->incoming_queue = zova_new_net_queue(hook<zova_netfilter_pass_to_next>, s);
}

void colo_rewriter_cleanup(RewriterFilter* s) {
    if (s->incoming_queue) {
        if (!zova_net_queue_flush(s->incoming_queue)) {
            zova_net_queue_purge(s->incoming_queue, s->netdev);
        }
        zova_del_net_queue(std::exchange(s->incoming_queue, nullptr));
    }
    s->connection_track_table.reset();
}

void colo_rewriter_handle_event(RewriterFilter* s, ColoEvent event, Error**) {
    switch (event) {
    case ColoEvent::Checkpoint:
        for (auto& [key, conn] : *s->connection_track_table) {
            conn->offset = 0;
        }
        break;
    case ColoEvent::Failover: {
        bool offsets = false;
        for (auto& [key, conn] : *s->connection_track_table) {
            offsets |= conn->offset != 0;
        }
        if (!offsets) {
            s->failover_mode = true;
        }
        break;
    }
    default: break;
    }
}

bool rewriter_get_vnet_hdr(RewriterFilter* s, Error**) { return s->vnet_hdr; }
void rewriter_set_vnet_hdr(RewriterFilter* s, bool value, Error**) { s->vnet_hdr = value; }

void colo_rewriter_class_init(ObjectClass* oc) {
    NetFilterClass* nfc = NETFILTER_CLASS(oc);
    nfc->setup = hook<colo_rewriter_setup>;
    nfc->cleanup = hook<colo_rewriter_cleanup>;
    nfc->receive_iov = hook<colo_rewriter_receive_iov>;
    // Replaces the base's, which would switch the filter off at a failover.
    nfc->handle_event = hook<colo_rewriter_handle_event>;
    object_class_property_add_bool(oc, "vnet_hdr_support", hook<rewriter_get_vnet_hdr>, hook<rewriter_set_vnet_hdr>);
}

const TypeRegistration<RewriterFilter> filter_rewriter_type{{
    .name = TYPE_FILTER_REWRITER,
    .parent = TYPE_NETFILTER,
    .class_init = hook<colo_rewriter_class_init>,
}};

}  // namespace

}  // namespace zova
