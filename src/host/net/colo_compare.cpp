// "colo-compare", on the primary machine of a COLO pair: takes the packets that the primary and the secondary
// guest send, from two character devices, groups them by connection and lets a primary packet out only once
// the secondary has sent the same. When the guests diverge, or packets wait too long, it asks for a
// checkpoint. All of its work runs in an IOThread.

#include "host/net/colo_compare.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/async/aio_context.h"
#include "base/async/aio_wait.h"
#include "base/async/bottom_half.h"
#include "base/async/clock.h"
#include "base/async/coroutine.h"
#include "base/async/iothread.h"
#include "base/async/lock_guard.h"
#include "base/async/mutex.h"
#include "base/async/timer.h"
#include "base/trace/trace.h"
#include "base/util/byte_order.h"
#include "base/util/error.h"
#include "base/util/error_report.h"
#include "base/util/format.h"
#include "base/util/hook.h"
#include "base/util/intrusive_list.h"
#include "base/zapi/visitor.h"
#include "base/zom/property.h"
#include "base/zom/type.h"
#include "base/zom/user_creatable.h"
#include "host/chardev/char.h"
#include "host/chardev/char_fe.h"
#include "host/net/colo.h"
#include "host/net/eth.h"
#include "host/net/framing.h"
#include "host/net/net.h"

namespace zova {

namespace {

ZOVA_TRACE_EVENT(colo_compare_main, ": %s");
ZOVA_TRACE_EVENT(colo_compare_drop_packet, ": %s: %s");
ZOVA_TRACE_EVENT(colo_compare_udp_miscompare, ": %s = %d");
ZOVA_TRACE_EVENT(colo_compare_icmp_miscompare, ": %s = %d");
ZOVA_TRACE_EVENT(colo_compare_ip_info,
                 "ppkt size = %d, ip_src = %s, ip_dst = %s, spkt size = %d, ip_src = %s, ip_dst = %s");
ZOVA_TRACE_EVENT(colo_old_packet_check_found, "%ld");
ZOVA_TRACE_EVENT(colo_compare_tcp_info, "%s: seq/ack= %u/%u hdlen= %u pdlen= %u offset= %u flags=%u");

// The type name that both the registration at the end of the code and the COLO_COMPARE cast use,
// so the two cannot drift apart.
inline constexpr char TYPE_COLO_COMPARE[] = "colo-compare";

// Both times are in milliseconds and stand in for a property left at 0. With them a scan runs
// about once a second and a packet counts as old after 3000 ms, so a stuck packet is noticed
// roughly 3 to 4 seconds after it was created.
constexpr uint64_t REGULAR_PACKET_CHECK_MS = 1000;
constexpr uint64_t DEFAULT_TIME_OUT_MS = 3000;
constexpr uint32_t MAX_QUEUE_SIZE = 1024;
constexpr int COMPARE_READ_LEN_MAX = int(NET_BUFSIZE);

// The messages of the notify device. DO_CHECKPOINT goes out when the guests diverge, PROXY_INIT
// comes in and is answered with PROXY_INIT_ANSWER, and CHECKPOINT_TAKEN comes in and flushes the
// queues. Being string views, they are sent and matched without a terminating zero, so
// DO_CHECKPOINT is 13 bytes long.
constexpr std::string_view DO_CHECKPOINT = "DO_CHECKPOINT";
constexpr std::string_view PROXY_INIT = "COLO_USERSPACE_PROXY_INIT";
constexpr std::string_view PROXY_INIT_ANSWER = "COLO_COMPARE_GET_XEN_INIT";
constexpr std::string_view CHECKPOINT_TAKEN = "COLO_CHECKPOINT";

enum Side { PRIMARY_IN, SECONDARY_IN };

struct CompareState;

// One packet or message waiting to be written. `size` counts all the bytes in `buf`, including a
// virtio-net header at its start; `vnet_hdr_len` says how long that header is.
struct SendEntry {
    int size = 0;
    uint32_t vnet_hdr_len = 0;
    std::unique_ptr<uint8_t[]> buf;
};

/// One output with its queue and the coroutine that writes it.
struct SendCo {
    // Coroutines hold a plain pointer to this struct, which lives inside the comparison. The
    // comparison therefore must not be freed until `done` is true again.
    CompareState* s = nullptr;
    CharFrontEnd* chr = nullptr;
    std::deque<SendEntry> send_list;
    /// The notify device, which never carries a virtio-net header word.
    bool notify_remote_frame = false;
    /// No coroutine is running.
    bool done = true;
    // The result of the last run of the coroutine: 0, or the error that ended it. It means
    // something only while `done` is true.
    int ret = 0;
};

// Once completion has installed the handlers, the queues, the connection table and the outputs are
// worked on in the IOThread's context without a lock. Other threads reach a comparison by
// scheduling `event_bh`. Only its place in the shared list and the event count are guarded by
// mutexes.
struct CompareState : Object {
    std::string pri_indev;
    std::string sec_indev;
    std::string outdev;
    std::string notify_dev;
    CharFrontEnd chr_pri_in;
    CharFrontEnd chr_sec_in;
    CharFrontEnd chr_out;
    CharFrontEnd chr_notify_dev;
    SocketReadState pri_rs;
    SocketReadState sec_rs;
    SocketReadState notify_rs;
    SendCo out_sendco;
    SendCo notify_sendco;
    bool vnet_hdr = false;
    // In milliseconds; 0 means not set, and completion then fills in the default. The same goes
    // for `expired_scan_cycle`.
    uint64_t compare_timeout = 0;
    uint32_t expired_scan_cycle = 0;
    // The connections to walk when flushing or scanning, while `connection_track_table` finds one
    // by its key. The `processing` flag of a connection keeps it from being entered here twice.
    ColoConnectionList conn_list;
    ColoConnectionTable connection_track_table;
    IOThread* iothread = nullptr;
    GMainContext* worker_context = nullptr;
    Timer packet_check_timer;
    BottomHalfPtr event_bh;
    // Written by colo_notify_compares_event before it schedules `event_bh`, and read by the
    // handler that this runs.
    ColoEvent event = ColoEvent::None;
    ListLink link;
    // What completion set up, so that finalization takes down only that.
    /// The IOThread that completion took a reference on; the link may be gone before finalization.
    IOThread* worker = nullptr;
    bool timer_set_up = false;
    bool listed = false;
};

inline constexpr ObjectCast<CompareState> COLO_COMPARE{TYPE_COLO_COMPARE};

// Shared by every comparison.
constinit ZovaMutex colo_compare_mutex;
// Holds the comparisons that completed and are not yet being finalized; `colo_compare_active` is
// true exactly while there are some. Both are changed only under `colo_compare_mutex`.
constinit IntrusiveList<CompareState, &CompareState::link> net_compares;
// Counts packets per queue, so a connection has this limit once for each side. Setting the
// property on one comparison changes it for all of them.
constinit uint32_t max_queue_size = MAX_QUEUE_SIZE;
constinit bool colo_compare_active = false;
// Guards `event_unhandled_count`, the number of comparisons that still have to handle the current
// event. Where both mutexes are needed, `colo_compare_mutex` is taken first.
constinit ZovaMutex event_mtx;
constinit ZovaCond event_complete_cond;
constinit int event_unhandled_count = 0;
constinit NotifierList colo_compare_notifiers;

/// a after b, as sequence numbers go.
bool seq_after(uint32_t a, uint32_t b) { return int32_t(a - b) > 0; }

// The low four bits of the first byte count 32-bit words: 0x45 gives 5 * 4 = 20 bytes, and the
// largest possible result is 60.
int ip_header_length(const ColoPacket* pkt) { return (pkt->ip[0] & 0xf) * 4; }

std::string ip_text(const uint8_t* address) {
    return string_printf("%u.%u.%u.%u", address[0], address[1], address[2], address[3]);
}

// ---- Sending ----

int write_word(CharFrontEnd* chr, uint32_t value) {
    // Length words travel in network byte order, whatever the host uses.
    const uint32_t word = htonl(value);
    return zova_chr_fe_write_all(chr, reinterpret_cast<const uint8_t*>(&word), sizeof word);
}

/// The written count, or a negative error; a short write is -EIO.
int write_checked(int written, int wanted) {
    // Only a complete write gives 0, so callers can take any other result as a failure: 4 of 4
    // bytes gives 0, 3 of 4 gives -EIO.
    if (written < 0) {
        return written;
    }
    return written == wanted ? 0 : -EIO;
}

// Writes the size, then the virtio-net header length if the comparison uses one, then the bytes.
// With `vnet_hdr` on, a 66-byte entry with a 12-byte header becomes 00 00 00 42, 00 00 00 0c and
// the 66 bytes. The first failure stops it, which can leave a partial frame on the device.
int send_entry(SendCo* sendco, const SendEntry& entry) {
    if (int ret = write_checked(write_word(sendco->chr, uint32_t(entry.size)), 4)) {
        return ret;
    }
    if (!sendco->notify_remote_frame && sendco->s->vnet_hdr) {
        if (int ret = write_checked(write_word(sendco->chr, entry.vnet_hdr_len), 4)) {
            return ret;
        }
    }
    return write_checked(zova_chr_fe_write_all(sendco->chr, entry.buf.get(), entry.size), entry.size);
}

// Runs until the queue is empty. A write can suspend it, and compare_send_framed may add entries
// meanwhile; the loop looks at the queue again after each write, so this same run sends those too.
void compare_chr_send_co(SendCo* sendco) {
    sendco->ret = 0;
    while (!sendco->send_list.empty()) {
        // The entry leaves the queue before the write, because the queue may have changed by the
        // time the write returns.
        SendEntry entry = std::move(sendco->send_list.back());
        sendco->send_list.pop_back();
        if (int ret = send_entry(sendco, entry)) {
            sendco->ret = ret;
            // After an error the rest of the queue is discarded, not retried, so a failed write
            // loses everything that was waiting.
            sendco->send_list.clear();
            break;
        }
    }
    // Set last, since finalization may tear the comparison down as soon as it sees it. The wake-up
    // is for the aio_wait_while there, which would otherwise not look at the flag again.
    sendco->done = true;
    aio_wait_wake_waiters();
}

/// Queues `buf` for the output or the notify device and starts writing; 0, the result of a write that
/// ended at once, or -1 for an empty packet.
int compare_send_framed(CompareState* s, std::unique_ptr<uint8_t[]> buf, int size, uint32_t vnet_hdr_len,
                        bool notify_remote_frame) {
    if (size == 0) {
        return -1;
    }
    SendCo* sendco = notify_remote_frame ? &s->notify_sendco : &s->out_sendco;
    sendco->send_list.push_back({.size = size, .vnet_hdr_len = vnet_hdr_len, .buf = std::move(buf)});
    // A coroutine is already at work and will take this entry as well. The 0 says only that it was
    // queued; if its write fails later, this caller does not hear of it.
    if (!sendco->done) {
        return 0;
    }
    // Cleared before the coroutine starts, because it can finish within zova_coroutine_run and set
    // the flag again. If it is still false on return, the write is pending and the result is not
    // yet known.
    sendco->done = false;
    zova_coroutine_run(zova_coroutine_new([sendco] { compare_chr_send_co(sendco); }));
    return sendco->done ? sendco->ret : 0;
}

// For data the caller keeps, such as a constant message or the reader's buffer. The write may
// outlast this call, so the queue needs bytes of its own.
int compare_send_copy(CompareState* s, const uint8_t* data, int size, uint32_t vnet_hdr_len, bool notify_remote_frame) {
    auto copy = std::make_unique_for_overwrite<uint8_t[]>(size_t(size));
    std::memcpy(copy.get(), data, size_t(size));
    return compare_send_framed(s, std::move(copy), size, vnet_hdr_len, notify_remote_frame);
}

void colo_compare_inconsistency_notify(CompareState* s) {
    // With a notify device, the request goes out as a message and the registered notifiers are not
    // called; without one, only the notifiers are. They run in the thread of the comparison that
    // found the trouble.
    if (!s->notify_dev.empty()) {
        if (compare_send_copy(s, reinterpret_cast<const uint8_t*>(DO_CHECKPOINT.data()), int(DO_CHECKPOINT.size()), 0,
                              true) < 0) {
            error_report_msg("Notify Xen COLO-frame failed");
        }
        return;
    }
    notifier_list_fire(&colo_compare_notifiers);
}

void colo_release_primary_pkt(CompareState* s, ColoPacketPtr pkt) {
    const int size = pkt->size;
    // The buffer moves into the send queue without a copy. The packet object itself is freed when
    // this function returns, so callers must be done with it.
    if (compare_send_framed(s, std::move(pkt->data), size, pkt->vnet_hdr_len, false) < 0) {
        error_report_msg("colo send primary packet failed");
    }
    trace_colo_compare_main("packet same and release packet");
}

// ---- Queueing ----

void fill_pkt_tcp_info(ColoPacket* pkt, uint32_t* max_ack) {
    const uint8_t* tcp = pkt->transport;
    // Offsets are those of the TCP header: sequence number at 4, acknowledgement at 8, header
    // length in the high half of byte 12 and flags at 13.
    pkt->tcp_seq = load_be<uint32_t>(tcp + 4);
    pkt->tcp_ack = load_be<uint32_t>(tcp + 8);
    // The parser made sure that the TCP header, options included, lies inside the packet.
    pkt->header_size = uint8_t((tcp - pkt->data.get()) + (tcp[12] >> 4) * 4);
    // `header_size` counts from the start of the buffer, virtio-net header included. Without one,
    // 14 Ethernet, 20 IP and 20 TCP bytes make 54, so a 154-byte packet has 100 payload bytes, and
    // with sequence number 1000 its `seq_end` is 1100. SYN and FIN are not counted, so a packet
    // without payload has `seq_end` equal to `tcp_seq`.
    pkt->payload_size = uint32_t(pkt->size - pkt->header_size);
    pkt->seq_end = pkt->tcp_seq + pkt->payload_size;
    pkt->flags = tcp[13];
    *max_ack = pkt->tcp_ack;
}

/// Keeps a TCP queue sorted by sequence number; packets with equal numbers stay in arrival order.
void insert_sorted(std::deque<ColoPacketPtr>& queue, ColoPacketPtr pkt) {
    // Finds the first queued packet that starts later and inserts before it. The signed difference
    // keeps the order across the wrap: 5 counts as after 0xfffffffb, since the difference is 10.
    auto at = std::find_if(queue.begin(), queue.end(),
                           [&](const ColoPacketPtr& queued) { return seq_after(queued->tcp_seq, pkt->tcp_seq); });
    queue.insert(at, std::move(pkt));
}

/// 0 when the packet was queued or dropped for a full queue; -1 when it cannot be parsed.
int packet_enqueue(CompareState* s, Side side, SocketReadState* rs, ColoConnection** conn) {
    ColoPacketPtr pkt = colo_packet_new({rs->buf.get(), rs->packet_len}, rs->vnet_hdr_len);
    // On this path `*conn` is left untouched, so callers must return without using it. The
    // reader's buffer is still intact, and the primary side passes it on from there.
    if (parse_packet_early(pkt.get())) {
        return -1;
    }
    ColoConnectionKey key;
    colo_fill_connection_key(pkt.get(), &key, false);
    *conn = colo_connection_get(&s->connection_track_table, key, &s->conn_list);
    // Entered on the first packet from either side, so that flushes and scans see the connection
    // from then on, and only once.
    if (!(*conn)->processing) {
        s->conn_list.push_back(*conn);
        (*conn)->processing = true;
    }
    std::deque<ColoPacketPtr>& queue = side == PRIMARY_IN ? (*conn)->primary_list : (*conn)->secondary_list;
    // Tested before the packet is added, so with a limit of 1024 a queue that holds 1024 still
    // accepts one more. A dropped packet still returns 0 with `*conn` set, and the caller goes on
    // to compare what is queued, which may make room.
    if (queue.size() > max_queue_size) {
        trace_colo_compare_drop_packet(side == PRIMARY_IN ? "primary" : "secondary", "queue size too big, drop packet");
        return 0;
    }
    if (key.ip_proto == IP_PROTO_TCP) {
        // Each TCP packet that is queued overwrites its side's value, so `sack` is the
        // acknowledgement number of the secondary packet queued last. colo_mark_tcp_pkt relies on
        // it.
        fill_pkt_tcp_info(pkt.get(), side == PRIMARY_IN ? &(*conn)->pack : &(*conn)->sack);
        insert_sorted(queue, std::move(pkt));
    } else {
        queue.push_back(std::move(pkt));
    }
    return 0;
}

// ---- Comparing ----

/// 0 when the ranges are equal.
int colo_compare_packet_payload(const ColoPacket* ppkt, const ColoPacket* spkt, size_t poffset, size_t soffset,
                                size_t len) {
    // The addresses are made into text only when the trace event is on, since this runs for each
    // comparison. In the IPv4 header the source address is at byte 12 and the destination at byte
    // 16.
    if (trace_colo_compare_ip_info_enabled()) {
        trace_colo_compare_ip_info(ppkt->size, ip_text(ppkt->ip + 12).c_str(), ip_text(ppkt->ip + 16).c_str(),
                                   spkt->size, ip_text(spkt->ip + 12).c_str(), ip_text(spkt->ip + 16).c_str());
    }
    return std::memcmp(ppkt->data.get() + poffset, spkt->data.get() + soffset, len);
}

void trace_tcp_pair(const ColoPacket* ppkt, const ColoPacket* spkt) {
    for (const auto& [name, pkt] : {std::pair{"pri", ppkt}, std::pair{"sec", spkt}}) {
        trace_colo_compare_tcp_info(name, pkt->tcp_seq, pkt->tcp_ack, unsigned(pkt->header_size),
                                    unsigned(pkt->payload_size), unsigned(pkt->offset), unsigned(pkt->flags));
    }
}

bool compared_already(const ColoConnection* conn, const ColoPacket* pkt) {
    // `compare_seq` is the end of the data matched so far, and 0 means that nothing has matched
    // yet. At 1100, a retransmitted segment that ends at 1100 is done with, while one that ends at
    // 1200 still has new data.
    return conn->compare_seq && !seq_after(pkt->seq_end, conn->compare_seq);
}

// Says which packet was matched to its end. A finished primary packet may be released and a
// finished secondary packet thrown away; the other one stays, with its `offset` moved past the
// matched bytes.
enum class TcpMark { Diverged, BothDone, PrimaryDone, SecondaryDone };

/// Matches the unmatched part of the shorter payload against the other's, from where each stands.
TcpMark colo_mark_tcp_pkt(ColoPacket* ppkt, ColoPacket* spkt, ColoConnection* conn) {
    trace_tcp_pair(ppkt, spkt);
    // Segments that cover the same range are compared whole, whatever part of them was matched
    // before.
    if (ppkt->tcp_seq == spkt->tcp_seq && ppkt->seq_end == spkt->seq_end) {
        if (!colo_compare_packet_payload(ppkt, spkt, ppkt->header_size, spkt->header_size, ppkt->payload_size)) {
            conn->compare_seq = ppkt->seq_end;
            return TcpMark::BothDone;
        }
    }
    // `offset` counts payload bytes already matched against earlier segments: with 100 bytes of
    // payload and an offset of 40, 60 are left.
    const uint32_t p_left = ppkt->payload_size - ppkt->offset;
    const uint32_t s_left = spkt->payload_size - spkt->offset;
    // The primary segment ends first or at the same point. Take primary 1000 to 1100 against
    // secondary 1000 to 1300: if the 100 bytes match, the secondary's offset becomes 100 and
    // `compare_seq` 1100. A following primary segment 1100 to 1300 is then compared with the 200
    // bytes left.
    if (!seq_after(ppkt->seq_end, spkt->seq_end)) {
        // A primary segment that starts earlier than the secondary's may hold more than it has left.
        if (p_left <= s_left &&
            !colo_compare_packet_payload(ppkt, spkt, ppkt->header_size + ppkt->offset, spkt->header_size + spkt->offset,
                                         p_left) &&
            !seq_after(ppkt->tcp_ack, conn->sack)) {
            spkt->offset += p_left;
            conn->compare_seq = ppkt->seq_end;
            return TcpMark::PrimaryDone;
        }
        // Also reached when the bytes match but the primary acknowledges more than the secondary
        // has. Releasing that packet would let the peer forget data that the secondary guest has
        // not confirmed.
        return TcpMark::Diverged;
    }
    // The reverse case: the secondary segment ends first. With primary 1000 to 1300 and secondary
    // 1000 to 1100, the primary's offset becomes 100, and the packet is held until later secondary
    // segments cover the other 200 bytes.
    if (s_left <= p_left && !colo_compare_packet_payload(ppkt, spkt, ppkt->header_size + ppkt->offset,
                                                         spkt->header_size + spkt->offset, s_left)) {
        ppkt->offset += s_left;
        conn->compare_seq = spkt->seq_end;
        return TcpMark::SecondaryDone;
    }
    return TcpMark::Diverged;
}

ColoPacketPtr take_front(std::deque<ColoPacketPtr>& queue) {
    ColoPacketPtr pkt = std::move(queue.front());
    queue.pop_front();
    return pkt;
}

ColoPacketPtr take_back(std::deque<ColoPacketPtr>& queue) {
    ColoPacketPtr pkt = std::move(queue.back());
    queue.pop_back();
    return pkt;
}

/// Compares with one primary packet P; false when the comparison must stop.
bool colo_compare_tcp_one(CompareState* s, ColoConnection* conn, ColoPacketPtr ppkt) {
    for (;;) {
        // Even a primary packet without payload waits until there is a secondary packet. It goes
        // back to the front, where it was taken, so the queue stays sorted.
        if (conn->secondary_list.empty()) {
            conn->primary_list.push_front(std::move(ppkt));
            return false;
        }
        ColoPacketPtr spkt = take_front(conn->secondary_list);
        // A bare acknowledgement or a retransmission of matched data has nothing new to compare
        // and goes out at once. The secondary packet taken along with it returns to the queue only
        // if it still has unmatched payload.
        if (!ppkt->payload_size || compared_already(conn, ppkt.get())) {
            if (ppkt->payload_size) {
                trace_colo_compare_main("pri: this packet has compared");
            }
            colo_release_primary_pkt(s, std::move(ppkt));
            if (spkt->payload_size && compared_already(conn, spkt.get())) {
                trace_colo_compare_main("sec: this packet has compared");
            } else if (spkt->payload_size) {
                conn->secondary_list.push_front(std::move(spkt));
            }
            return true;
        }
        // A secondary packet without payload cannot match data. It is dropped, and the same
        // primary packet tries the next one.
        if (!spkt->payload_size) {
            continue;
        }
        if (compared_already(conn, spkt.get())) {
            trace_colo_compare_main("sec: this packet has compared");
            continue;
        }
        switch (colo_mark_tcp_pkt(ppkt.get(), spkt.get(), conn)) {
        case TcpMark::BothDone: colo_release_primary_pkt(s, std::move(ppkt)); return true;
        case TcpMark::PrimaryDone:
            colo_release_primary_pkt(s, std::move(ppkt));
            conn->secondary_list.push_front(std::move(spkt));
            return true;
        // The used-up secondary packet is freed as this round ends, and the loop goes on with the
        // primary packet at its new offset.
        case TcpMark::SecondaryDone: continue;
        case TcpMark::Diverged:
            // Both packets go back, so that the flush at the checkpoint can still send the primary
            // one. Until then the false result keeps colo_compare_tcp from trying the same pair
            // over and over.
            conn->primary_list.push_front(std::move(ppkt));
            conn->secondary_list.push_front(std::move(spkt));
            colo_compare_inconsistency_notify(s);
            return false;
        }
    }
}

void colo_compare_tcp(CompareState* s, ColoConnection* conn) {
    while (!conn->primary_list.empty()) {
        if (!colo_compare_tcp_one(s, conn, take_front(conn->primary_list))) {
            return;
        }
    }
}

/// 0 when the secondary packet equals the primary one from `offset` on.
int compare_from(const ColoPacket* spkt, const ColoPacket* ppkt, size_t offset) {
    // One offset and one length serve both packets, so callers must first have checked that the
    // sizes are equal.
    return colo_compare_packet_payload(ppkt, spkt, offset, offset, size_t(ppkt->size) - offset);
}

int colo_packet_compare_udp(const ColoPacket* spkt, const ColoPacket* ppkt) {
    if (ppkt->size != spkt->size) {
        trace_colo_compare_main("UDP: payload size of packets are different");
        return -1;
    }
    // Skips the virtio-net, Ethernet and IP headers, so that differences there, such as in the IP
    // identification field, do not count. Without a virtio-net header and with a 20-byte IP header
    // the offset is 34, and 26 bytes of a 60-byte packet are compared, starting with the UDP
    // header.
    const size_t offset = ppkt->vnet_hdr_len + ETH_HLEN + size_t(ip_header_length(ppkt));
    const int ret = compare_from(spkt, ppkt, offset);
    if (ret) {
        trace_colo_compare_udp_miscompare("primary pkt size", ppkt->size);
        trace_colo_compare_udp_miscompare("Secondary pkt size", spkt->size);
    }
    return ret;
}

int colo_packet_compare_icmp(const ColoPacket* spkt, const ColoPacket* ppkt) {
    if (ppkt->size != spkt->size) {
        trace_colo_compare_main("ICMP: payload size of packets are different");
        return -1;
    }
    // As for UDP, the comparison starts behind the IP header, here with the ICMP header.
    const size_t offset = ppkt->vnet_hdr_len + ETH_HLEN + size_t(ip_header_length(ppkt));
    const int ret = compare_from(spkt, ppkt, offset);
    if (ret) {
        trace_colo_compare_icmp_miscompare("primary pkt size", ppkt->size);
        trace_colo_compare_icmp_miscompare("Secondary pkt size", spkt->size);
    }
    return ret;
}

int colo_packet_compare_other(const ColoPacket* spkt, const ColoPacket* ppkt) {
    if (ppkt->size != spkt->size) {
        trace_colo_compare_main("Other: payload size of packets are different");
        return -1;
    }
    // The format above the Ethernet layer is not known here, so all but the virtio-net header has
    // to be equal, the Ethernet and IP headers included.
    return compare_from(spkt, ppkt, ppkt->vnet_hdr_len);
}

using PacketTest = int (*)(const ColoPacket* spkt, const ColoPacket* ppkt);

void colo_compare_common(CompareState* s, ColoConnection* conn, PacketTest test) {
    // While one side has nothing queued, no verdict is possible and the packets wait. If the other
    // guest stays silent, the scan for old packets asks for the checkpoint.
    while (!conn->primary_list.empty() && !conn->secondary_list.empty()) {
        ColoPacketPtr ppkt = take_back(conn->primary_list);
        // The whole secondary queue is searched, so the two guests may send their datagrams in a
        // different order. A secondary packet that does not match this time stays queued for later
        // primary packets.
        auto match = std::find_if(conn->secondary_list.begin(), conn->secondary_list.end(),
                                  [&](const ColoPacketPtr& spkt) { return test(spkt.get(), ppkt.get()) == 0; });
        if (match == conn->secondary_list.end()) {
            trace_colo_compare_main("packet different");
            // Goes back to the end it came from, which leaves the queue as it was for a later
            // attempt or for the flush.
            conn->primary_list.push_back(std::move(ppkt));
            colo_compare_inconsistency_notify(s);
            return;
        }
        colo_release_primary_pkt(s, std::move(ppkt));
        // Matched packets are removed one for one, so two identical primary packets need two
        // secondary ones. The iterator is still valid, because the release touches only the send
        // queue.
        conn->secondary_list.erase(match);
    }
}

void colo_compare_connection(CompareState* s, ColoConnection* conn) {
    switch (conn->ip_proto) {
    case IP_PROTO_TCP: colo_compare_tcp(s, conn); break;
    case IP_PROTO_UDP: colo_compare_common(s, conn, colo_packet_compare_udp); break;
    case 1: colo_compare_common(s, conn, colo_packet_compare_icmp); break;
    default: colo_compare_common(s, conn, colo_packet_compare_other); break;
    }
}

/// Lets every waiting primary packet out, in the order the comparison takes them, and forgets the secondary's.
void colo_flush_packets(CompareState* s, ColoConnection* conn) {
    while (!conn->primary_list.empty()) {
        ColoPacketPtr pkt =
            conn->ip_proto == IP_PROTO_TCP ? take_front(conn->primary_list) : take_back(conn->primary_list);
        const int size = pkt->size;
        // The result is ignored: the packet has left its queue either way.
        compare_send_framed(s, std::move(pkt->data), size, pkt->vnet_hdr_len, false);
    }
    // The secondary's packets are never sent anywhere. They serve only for comparing, and with the
    // primary queue empty there is nothing left to compare them with.
    conn->secondary_list.clear();
}

void colo_flush_all(CompareState* s) {
    for (ColoConnection* conn : s->conn_list) {
        colo_flush_packets(s, conn);
    }
}

// ---- Input ----

void compare_pri_rs_finalize(CompareState* s, SocketReadState* rs) {
    ColoConnection* conn = nullptr;
    if (packet_enqueue(s, PRIMARY_IN, rs, &conn)) {
        trace_colo_compare_main("primary: unsupported packet in");
        // A packet that cannot be parsed cannot be assigned to a connection either, so the
        // primary's passes through uncompared. The same kind of packet from the secondary is just
        // dropped.
        compare_send_copy(s, rs->buf.get(), int(rs->packet_len), rs->vnet_hdr_len, false);
        return;
    }
    colo_compare_connection(s, conn);
}

void compare_sec_rs_finalize(CompareState* s, SocketReadState* rs) {
    ColoConnection* conn = nullptr;
    if (packet_enqueue(s, SECONDARY_IN, rs, &conn)) {
        trace_colo_compare_main("secondary: unsupported packet in");
        return;
    }
    colo_compare_connection(s, conn);
}

bool packet_is(const SocketReadState* rs, std::string_view message) {
    // The length has to match exactly, so a message with a terminating zero or anything else
    // behind it is not recognized.
    return rs->packet_len == message.size() && std::memcmp(rs->buf.get(), message.data(), message.size()) == 0;
}

void compare_notify_rs_finalize(CompareState* s, SocketReadState* rs) {
    if (packet_is(rs, PROXY_INIT)) {
        if (compare_send_copy(s, reinterpret_cast<const uint8_t*>(PROXY_INIT_ANSWER.data()),
                              int(PROXY_INIT_ANSWER.size()), 0, true) < 0) {
            error_report_msg("Notify Xen COLO-frame INIT failed");
        }
    } else if (packet_is(rs, CHECKPOINT_TAKEN)) {
        colo_flush_all(s);
    } else {
        error_report_msg("COLO compare got unsupported instruction");
    }
}

// Input is never throttled by the fill of the queues; packet_enqueue limits them by dropping
// instead.
int compare_chr_can_read(void*) { return COMPARE_READ_LEN_MAX; }

/// Stops reading an input whose framing broke.
void compare_chr_read(CompareState* s, CharFrontEnd* chr, SocketReadState* rs, const uint8_t* buf, int size,
                      const char* message) {
    if (net_fill_rstate(rs, buf, size_t(size)) == -1) {
        // After a framing error the start of the next packet can no longer be found, so the
        // handlers are removed and this input stays silent. The other inputs go on working.
        zova_chr_fe_set_handlers(chr, nullptr, nullptr, nullptr, nullptr, s->worker_context, true);
        error_report_msg("%s", message);
    }
}

void compare_pri_chr_in(CompareState* s, const uint8_t* buf, int size) {
    compare_chr_read(s, &s->chr_pri_in, &s->pri_rs, buf, size, "colo-compare primary_in error");
}

void compare_sec_chr_in(CompareState* s, const uint8_t* buf, int size) {
    compare_chr_read(s, &s->chr_sec_in, &s->sec_rs, buf, size, "colo-compare secondary_in error");
}

void compare_notify_chr(CompareState* s, const uint8_t* buf, int size) {
    compare_chr_read(s, &s->chr_notify_dev, &s->notify_rs, buf, size, "colo-compare notify_dev error");
}

// ---- The old-packet scan and events ----

bool colo_old_packet_check_one(CompareState* s, const ColoPacketPtr& pkt) {
    const int64_t now = zova_clock_now_ms(ZovaClockType::Host);
    // Strictly greater: with a timeout of 3000, a packet aged 3000 ms is still fine and one aged
    // 3001 ms is old.
    if (uint64_t(now - pkt->creation_ms) > s->compare_timeout) {
        trace_colo_old_packet_check_found(long(pkt->creation_ms));
        return true;
    }
    return false;
}

bool colo_old_packet_check_one_conn(CompareState* s, const ColoConnection* conn) {
    auto old = [s](const ColoPacketPtr& pkt) { return colo_old_packet_check_one(s, pkt); };
    return std::any_of(conn->primary_list.begin(), conn->primary_list.end(), old) ||
           std::any_of(conn->secondary_list.begin(), conn->secondary_list.end(), old);
}

void check_old_packet_regular(CompareState* s) {
    for (const ColoConnection* conn : s->conn_list) {
        if (colo_old_packet_check_one_conn(s, conn)) {
            // One request covers all the connections, so the scan stops at the first old packet.
            // The packets stay queued, and until a flush removes them each further scan asks
            // again.
            colo_compare_inconsistency_notify(s);
            break;
        }
    }
    // The timer fires once per arming, so without this line there would be no further scan. The
    // interval counts from the end of this one.
    timer_arm(&s->packet_check_timer, zova_clock_now_ms(ZovaClockType::Host) + s->expired_scan_cycle);
}

// Runs as a bottom half in the IOThread, which is why it may flush the queues without a lock. It
// must not take `colo_compare_mutex`, because the thread that waits for it is holding that.
void colo_compare_handle_event(CompareState* s) {
    if (s->event == ColoEvent::Checkpoint) {
        colo_flush_all(s);
    }
    LockGuard guard(event_mtx);
    assert(event_unhandled_count > 0);
    // Counted down for every kind of event, even one that needs no work here; otherwise
    // colo_notify_compares_event would wait forever.
    event_unhandled_count--;
    zova_cond_broadcast(&event_complete_cond);
}

// ---- Completion and finalization ----

Chardev* find_and_check_chardev(const std::string& id, Error** errp) {
    Chardev* chr = zova_chr_find(id);
    if (!chr) {
        error_set_with_class(errp, ErrorClass::DeviceNotFound, "Device '%s' not found", id.c_str());
        return nullptr;
    }
    if (!zova_chr_has_feature(chr, ZOVA_CHAR_FEATURE_RECONNECTABLE)) {
        error_set_msg(errp, "chardev \"%s\" is not reconnectable", id.c_str());
        return nullptr;
    }
    // Needed because the handlers of the inputs are later installed in the IOThread's main
    // context.
    if (!zova_chr_has_feature(chr, ZOVA_CHAR_FEATURE_GCONTEXT)) {
        error_set_msg(errp, "chardev \"%s\" cannot switch context", id.c_str());
        return nullptr;
    }
    return chr;
}

bool bind_chardev(const std::string& id, CharFrontEnd* fe, Error** errp) {
    Chardev* chr = find_and_check_chardev(id, errp);
    return chr && zova_chr_fe_init(fe, chr, errp);
}

void colo_compare_complete(CompareState* s, Error** errp) {
    // The notify device is the only one that may be missing.
    if (s->pri_indev.empty() || s->sec_indev.empty() || s->outdev.empty() || !s->iothread) {
        error_set_msg(errp, "colo compare needs 'primary_in' ,'secondary_in','outdev','iothread' property set");
        return;
    }
    if (s->pri_indev == s->sec_indev || s->sec_indev == s->outdev || s->pri_indev == s->outdev) {
        error_set_msg(errp, "'indev' and 'outdev' could not be same for compare module");
        return;
    }
    if (!s->compare_timeout) {
        s->compare_timeout = DEFAULT_TIME_OUT_MS;
    }
    if (!s->expired_scan_cycle) {
        s->expired_scan_cycle = REGULAR_PACKET_CHECK_MS;
    }
    if (!max_queue_size) {
        max_queue_size = MAX_QUEUE_SIZE;
    }
    // Stops at the first failure, so `errp` is set only once. `worker` is still null at that
    // point, and finalization then skips all that concerns the IOThread.
    if (!bind_chardev(s->pri_indev, &s->chr_pri_in, errp) || !bind_chardev(s->sec_indev, &s->chr_sec_in, errp) ||
        !bind_chardev(s->outdev, &s->chr_out, errp) ||
        (!s->notify_dev.empty() && !bind_chardev(s->notify_dev, &s->chr_notify_dev, errp))) {
        return;
    }
    // The readers and output queues have to be ready before the handlers are installed below,
    // because the IOThread can deliver input from that moment on. The callbacks hold a plain
    // pointer to the comparison.
    net_socket_rs_init(
        &s->pri_rs, [s](SocketReadState* rs) { compare_pri_rs_finalize(s, rs); }, s->vnet_hdr);
    net_socket_rs_init(
        &s->sec_rs, [s](SocketReadState* rs) { compare_sec_rs_finalize(s, rs); }, s->vnet_hdr);
    s->out_sendco = {.s = s, .chr = &s->chr_out};
    if (!s->notify_dev.empty()) {
        net_socket_rs_init(
            &s->notify_rs, [s](SocketReadState* rs) { compare_notify_rs_finalize(s, rs); }, false);
        s->notify_sendco = {.s = s, .chr = &s->chr_notify_dev, .notify_remote_frame = true};
    }

    s->worker = s->iothread;
    object_ref(s->worker);
    // Paired with the aio_context_remove_user at the end of finalization, as the reference just
    // taken is with object_unref.
    aio_context_add_user(iothread_get_aio_context(s->worker));
    s->worker_context = iothread_get_main_context(s->worker);
    AioContext* ctx = iothread_get_aio_context(s->worker);
    zova_chr_fe_set_handlers(&s->chr_pri_in, {compare_chr_can_read, s}, {compare_pri_chr_in, s}, nullptr, nullptr,
                             s->worker_context, true);
    zova_chr_fe_set_handlers(&s->chr_sec_in, {compare_chr_can_read, s}, {compare_sec_chr_in, s}, nullptr, nullptr,
                             s->worker_context, true);
    if (!s->notify_dev.empty()) {
        zova_chr_fe_set_handlers(&s->chr_notify_dev, {compare_chr_can_read, s}, {compare_notify_chr, s}, nullptr,
                                 nullptr, s->worker_context, true);
    }
    timer_setup(&s->packet_check_timer, aio_context_timers(ctx), ZovaClockType::Host, SCALE_MS, 0,
                {check_old_packet_regular, s});
    s->timer_set_up = true;
    timer_arm(&s->packet_check_timer, zova_clock_now_ms(ZovaClockType::Host) + s->expired_scan_cycle);
    s->event_bh = aio_bh_create(ctx, {colo_compare_handle_event, s}, "colo_compare_handle_event");

    // Listed last: an event may arrive as soon as the mutex is free, and it needs `event_bh` to
    // exist.
    LockGuard guard(colo_compare_mutex);
    net_compares.push_back(s);
    s->listed = true;
    colo_compare_active = true;
}

void colo_compare_finalize(CompareState* s) {
    {
        // First of all, no new event may reach this comparison. A notifying thread holds this
        // mutex until all handlers have run, so once it is ours no event is pending here, and
        // `event_bh` can go.
        LockGuard guard(colo_compare_mutex);
        if (s->listed) {
            net_compares.remove(s);
            if (net_compares.empty()) {
                colo_compare_active = false;
            }
        }
    }
    // The inputs are closed first, so no more packets are queued. `chr_out` stays open, because
    // the packets still waiting are sent through it below.
    zova_chr_fe_deinit(&s->chr_pri_in, false);
    zova_chr_fe_deinit(&s->chr_sec_in, false);
    zova_chr_fe_deinit(&s->chr_notify_dev, false);
    // The flag makes a second call harmless, so it can run both in the worker and further down.
    const auto stop_scanning = [s] {
        if (s->timer_set_up) {
            timer_cancel(&s->packet_check_timer);
            timer_deinit(&s->packet_check_timer);
            s->timer_set_up = false;
        }
    };
    s->event_bh.reset();
    if (s->worker) {
        AioContext* ctx = iothread_get_aio_context(s->worker);
        {
            AioContextGuard locked(ctx);
            aio_wait_bh_oneshot(ctx, [s, ctx, stop_scanning] {
                // In the worker's own thread, where the scan for old packets runs and arms the timer again: here
                // it is not running.
                stop_scanning();
                // Polling here lets writes that are under way finish in the context they belong
                // to.
                while (!s->out_sendco.done || !s->notify_sendco.done) {
                    aio_poll(ctx, true);
                }
            });
        }
        // What still waits goes out unchecked, as at a checkpoint.
        colo_flush_all(s);
        // The flush may have started a coroutine that points into this object, so nothing can be
        // freed before it is done.
        aio_wait_while(nullptr, [s] { return !s->out_sendco.done; });
    }
    stop_scanning();
    zova_chr_fe_deinit(&s->chr_out, false);
    s->conn_list.clear();
    s->connection_track_table.clear();
    if (s->worker) {
        aio_context_remove_user(iothread_get_aio_context(s->worker));
        object_unref(s->worker);
    }
}

// ---- Properties ----

std::string get_pri_indev(CompareState* s, Error**) { return s->pri_indev; }
// The setters of the device names only store them. The devices are looked up and claimed at
// completion, so a wrong name is reported there.
void set_pri_indev(CompareState* s, const std::string& value, Error**) { s->pri_indev = value; }
std::string get_sec_indev(CompareState* s, Error**) { return s->sec_indev; }
void set_sec_indev(CompareState* s, const std::string& value, Error**) { s->sec_indev = value; }
std::string get_outdev(CompareState* s, Error**) { return s->outdev; }
void set_outdev(CompareState* s, const std::string& value, Error**) { s->outdev = value; }
std::string get_notify_dev(CompareState* s, Error**) { return s->notify_dev; }
void set_notify_dev(CompareState* s, const std::string& value, Error**) { s->notify_dev = value; }
bool get_vnet_hdr(CompareState* s, Error**) { return s->vnet_hdr; }
// Completion hands this to the packet readers, while send_entry looks at it for each packet, so it
// has to be set before completion.
void set_vnet_hdr(CompareState* s, bool value, Error**) { s->vnet_hdr = value; }

/// Reads a positive 32-bit value for a property of `obj`.
bool visit_positive(Object* obj, Visitor* v, const char* name, uint32_t* value, Error** errp) {
    // On failure the setters below leave the old value in place, since they store only after this
    // function returned true.
    if (!visit_type(v, name, value, errp)) {
        return false;
    }
    if (*value == 0) {
        error_set_msg(errp, "Property '%s.%s' requires a positive value", object_get_typename(obj), name);
        return false;
    }
    return true;
}

void compare_get_timeout(Object* obj, Visitor* v, const char* name, void*, Error** errp) {
    // Reads as 0 until it is set or completion fills in the default.
    uint64_t value = COLO_COMPARE(obj)->compare_timeout;
    visit_type(v, name, &value, errp);
}

void compare_set_timeout(Object* obj, Visitor* v, const char* name, void*, Error** errp) {
    uint32_t value = 0;
    if (visit_positive(obj, v, name, &value, errp)) {
        COLO_COMPARE(obj)->compare_timeout = value;
    }
}

void compare_get_expired_scan_cycle(Object* obj, Visitor* v, const char* name, void*, Error** errp) {
    uint32_t value = COLO_COMPARE(obj)->expired_scan_cycle;
    visit_type(v, name, &value, errp);
}

void compare_set_expired_scan_cycle(Object* obj, Visitor* v, const char* name, void*, Error** errp) {
    uint32_t value = 0;
    if (visit_positive(obj, v, name, &value, errp)) {
        COLO_COMPARE(obj)->expired_scan_cycle = value;
    }
}

void get_max_queue_size(Object*, Visitor* v, const char* name, void*, Error** errp) {
    uint32_t value = max_queue_size;
    visit_type(v, name, &value, errp);
}

void set_max_queue_size(Object* obj, Visitor* v, const char* name, void*, Error** errp) {
    uint32_t value = 0;
    if (visit_positive(obj, v, name, &value, errp)) {
        // Applies at once to the queues of all comparisons. A queue that is already longer is not
        // cut; it only takes no more packets.
        max_queue_size = value;
    }
}

void colo_compare_class_init(ObjectClass* oc) {
    USER_CREATABLE_CLASS(oc)->complete = [](Object* obj, Error** errp) {
        colo_compare_complete(COLO_COMPARE(obj), errp);
    };
    object_class_property_add_str(oc, "primary_in", hook<get_pri_indev>, hook<set_pri_indev>);
    object_class_property_add_str(oc, "secondary_in", hook<get_sec_indev>, hook<set_sec_indev>);
    object_class_property_add_str(oc, "outdev", hook<get_outdev>, hook<set_outdev>);
    object_class_property_add_str(oc, "notify_dev", hook<get_notify_dev>, hook<set_notify_dev>);
    object_class_property_add_link(oc, "iothread", TYPE_IOTHREAD, offsetof(CompareState, iothread),
                                   object_property_allow_set_link, OBJ_PROP_LINK_STRONG);
    object_class_property_add(oc, "compare_timeout", "uint64", compare_get_timeout, compare_set_timeout);
    object_class_property_add(oc, "expired_scan_cycle", "uint32", compare_get_expired_scan_cycle,
                              compare_set_expired_scan_cycle);
    object_class_property_add(oc, "max_queue_size", "uint32", get_max_queue_size, set_max_queue_size);
    object_class_property_add_bool(oc, "vnet_hdr_support", hook<get_vnet_hdr>, hook<set_vnet_hdr>);
}

const TypeRegistration<CompareState> colo_compare_type{{
    .name = TYPE_COLO_COMPARE,
    .parent = TYPE_OBJECT,
    .instance_finalize = hook<colo_compare_finalize>,
    .class_init = hook<colo_compare_class_init>,
    .interfaces = {TYPE_USER_CREATABLE},
}};

}  // namespace

// These notifiers are called only by comparisons that have no notify device.
void colo_compare_register_notifier(Notifier* notifier) { notifier_list_insert(&colo_compare_notifiers, notifier); }

void colo_compare_unregister_notifier(Notifier* notifier) { notifier_unlink(notifier); }

// Blocks until every listed comparison has handled the event. It must not be called in the
// IOThread of a comparison, which would then wait for a bottom half that only it can run.
void colo_notify_compares_event(void*, ColoEvent event, Error**) {
    LockGuard guard(colo_compare_mutex);
    if (!colo_compare_active) {
        return;
    }
    LockGuard events(event_mtx);
    for (CompareState* s : net_compares) {
        s->event = event;
        // A handler may start right away, but it cannot count down before this thread releases
        // `event_mtx` in the wait. With two comparisons the count therefore reaches 2 first, and
        // then falls to 0.
        bh_schedule(s->event_bh);
        event_unhandled_count++;
    }
    // Checked in a loop because each handler broadcasts, not just the last. `colo_compare_mutex`
    // stays held meanwhile, so no comparison can leave the list and be finalized with its event
    // open.
    while (event_unhandled_count > 0) {
        zova_cond_wait(&event_complete_cond, &event_mtx);
    }
}

void colo_compare_cleanup() {
    // Works on a copy of the list, because unparenting can finalize a comparison, and that takes
    // `colo_compare_mutex` and removes it from the list. Doing so inside the first loop would lock
    // up and break the iteration.
    std::vector<CompareState*> compares;
    {
        LockGuard guard(colo_compare_mutex);
        for (CompareState* s : net_compares) {
            compares.push_back(s);
        }
    }
    for (CompareState* s : compares) {
        object_unparent(s);
    }
}

}  // namespace zova
