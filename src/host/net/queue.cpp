// The packet queue: deliver at once when the receiver is ready, else keep a copy until a flush.

#include "host/net/queue.h"

#include <cstring>
#include <new>

#include "base/util/intrusive_list.h"
#include "base/util/iovec.h"
#include "host/net/net.h"

namespace zova {

namespace {

// One allocation: this header followed by the bytes.
struct NetPacket {
    // A packet has this one link, so it can be on one list at a time: it must leave the queue's
    // list before it joins another.
    ListLink link;
    NetClientState* sender = nullptr;
    unsigned flags = 0;
    uint32_t size = 0;
    NetPacketSent sent_cb = nullptr;

    // The bytes start right behind the header, and as plain bytes they need no alignment of their
    // own.
    uint8_t* data() { return reinterpret_cast<uint8_t*>(this + 1); }

    // Allocates header and bytes together: a 60-byte packet takes sizeof(NetPacket) + 60. Only the
    // header is constructed; the bytes stay uninitialised until the caller copies them in.
    static NetPacket* make(size_t size) {
        void* block = ::operator new(sizeof(NetPacket) + size);
        auto* packet = new (block) NetPacket;
        packet->size = static_cast<uint32_t>(size);
        return packet;
    }
    // Undoes make() in its two halves, since the block came from a raw allocation larger than the
    // type. The callers unlink the packet first.
    static void destroy(NetPacket* packet) {
        packet->~NetPacket();
        ::operator delete(packet);
    }
};

}  // namespace

struct NetQueue {
    void* opaque = nullptr;
    uint32_t nq_maxlen = NET_QUEUE_MAX_LENGTH;
    // Kept by hand beside the list: each push, removal or return to the front must adjust it, or
    // the limit check goes wrong.
    uint32_t nq_count = 0;
    NetQueueDeliverFunc deliver = nullptr;
    IntrusiveList<NetPacket, &NetPacket::link> packets;
    // Set while the deliver function runs, so that a nested send, receive or flush on this queue
    // does not call it again.
    bool delivering = false;
};

namespace {

NetPacket* net_queue_new_packet(NetQueue* queue, NetClientState* sender, unsigned flags, size_t size,
                                NetPacketSent sent_cb) {
    // With 10000 packets queued, one more without a callback is refused here, while one with a
    // callback still goes in and takes the count to 10001.
    if (queue->nq_count >= queue->nq_maxlen && !sent_cb) {
        return nullptr;
    }
    NetPacket* packet = NetPacket::make(size);
    packet->sender = sender;
    packet->flags = flags;
    packet->sent_cb = sent_cb;
    return packet;
}

void net_queue_push(NetQueue* queue, NetPacket* packet) {
    queue->packets.push_back(packet);
    queue->nq_count++;
}

ssize_t net_queue_deliver(NetQueue* queue, NetClientState* sender, unsigned flags, std::span<const iovec> iov) {
    // The receiver may answer a packet by sending on this same queue. The flag makes that nested
    // send queue its packet instead of recursing into the receiver.
    queue->delivering = true;
    ssize_t result = queue->deliver(sender, flags, iov, queue->opaque);
    queue->delivering = false;
    return result;
}

}  // namespace

NetQueue* zova_new_net_queue(NetQueueDeliverFunc deliver, void* opaque) {
    auto* queue = new NetQueue;
    queue->deliver = deliver;
    queue->opaque = opaque;
    return queue;
}

void zova_del_net_queue(NetQueue* queue) {
    if (!queue) {
        return;
    }
    // No count is kept here, because the queue itself goes next.
    while (NetPacket* packet = queue->packets.front()) {
        queue->packets.remove(packet);
        NetPacket::destroy(packet);
    }
    delete queue;
}

void zova_net_queue_append(NetQueue* queue, NetClientState* sender, unsigned flags, const uint8_t* data, size_t size,
                           NetPacketSent sent_cb) {
    NetPacket* packet = net_queue_new_packet(queue, sender, flags, size, sent_cb);
    if (!packet) {
        return;
    }
    // An empty packet may come with a null pointer, which memcpy must not be given even for zero
    // bytes.
    if (size) {
        memcpy(packet->data(), data, size);
    }
    net_queue_push(queue, packet);
}

void zova_net_queue_append_iov(NetQueue* queue, NetClientState* sender, unsigned flags, std::span<const iovec> iov,
                               NetPacketSent sent_cb) {
    NetPacket* packet = net_queue_new_packet(queue, sender, flags, iov_total_length(iov), sent_cb);
    if (!packet) {
        return;
    }
    iov_to_buf_full(iov, 0, packet->data(), packet->size);
    net_queue_push(queue, packet);
}

ssize_t zova_net_queue_send(NetQueue* queue, NetClientState* sender, unsigned flags, const uint8_t* data, size_t size,
                            NetPacketSent sent_cb) {
    // An iovec has no const form, so the cast is needed to describe bytes that are to be read.
    const iovec iov{const_cast<uint8_t*>(data), size};
    return zova_net_queue_send_iov(queue, sender, flags, {&iov, 1}, sent_cb);
}

ssize_t zova_net_queue_send_iov(NetQueue* queue, NetClientState* sender, unsigned flags, std::span<const iovec> iov,
                                NetPacketSent sent_cb) {
    if (queue->delivering || !zova_can_send_packet(sender)) {
        zova_net_queue_append_iov(queue, sender, flags, iov, sent_cb);
        return 0;
    }
    ssize_t result = net_queue_deliver(queue, sender, flags, iov);
    if (result == 0) {
        zova_net_queue_append_iov(queue, sender, flags, iov, sent_cb);
        return 0;
    }
    // The receiver has just taken a packet, so the waiting ones get their turn, including those
    // queued by nested sends during the delivery. The caller gets the result of its own packet,
    // whose callback is not called, since it was never queued.
    zova_net_queue_flush(queue);
    return result;
}

ssize_t zova_net_queue_receive(NetQueue* queue, const uint8_t* data, size_t size) {
    const iovec iov{const_cast<uint8_t*>(data), size};
    return zova_net_queue_receive_iov(queue, {&iov, 1});
}

ssize_t zova_net_queue_receive_iov(NetQueue* queue, std::span<const iovec> iov) {
    if (queue->delivering) {
        return 0;
    }
    return net_queue_deliver(queue, nullptr, 0, iov);
}

bool zova_net_queue_flush(NetQueue* queue) {
    if (queue->delivering) {
        return false;
    }
    while (NetPacket* packet = queue->packets.front()) {
        // Off the list during its delivery, so a purge made from inside the receiver cannot free
        // the packet in use.
        queue->packets.remove(packet);
        queue->nq_count--;
        const iovec iov{packet->data(), packet->size};
        ssize_t result = net_queue_deliver(queue, packet->sender, packet->flags, {&iov, 1});
        if (result == 0) {
            // Back to the front, not the end, so the order holds for the next flush.
            queue->packets.push_front(packet);
            queue->nq_count++;
            return false;
        }
        if (packet->sent_cb) {
            // By now the packet is off the list and counted out, and `delivering` is clear, so the
            // callback may send or flush on this queue.
            packet->sent_cb(packet->sender, result);
        }
        NetPacket::destroy(packet);
    }
    return true;
}

void zova_net_queue_purge(NetQueue* queue, NetClientState* sender) {
    // Taken out first: a callback may send or flush, and so change the list under the walk.
    IntrusiveList<NetPacket, &NetPacket::link> purged;
    for (NetPacket* packet : queue->packets) {
        if (packet->sender == sender) {
            queue->packets.remove(packet);
            queue->nq_count--;
            purged.push_back(packet);
        }
    }
    while (NetPacket* packet = purged.front()) {
        purged.remove(packet);
        if (packet->sent_cb) {
            packet->sent_cb(packet->sender, 0);
        }
        NetPacket::destroy(packet);
    }
}

uint32_t zova_net_queue_length(const NetQueue* queue) { return queue->nq_count; }

}  // namespace zova
