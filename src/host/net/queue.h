// A net client's queue of packets that their receiver has not taken yet, with the function that hands
// them over. Main loop thread, big lock held.

#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <span>

namespace zova {

struct NetClientState;
struct NetQueue;

/// Called once for a queued packet when it leaves its queue: with the delivery result, or 0 when purged.
using NetPacketSent = void (*)(NetClientState* sender, ssize_t result);

/// 0 means not taken: the packet stays or becomes queued. Anything else (a count or a negative error)
/// means taken, and is what the packet's sent callback receives.
using NetQueueDeliverFunc = ssize_t (*)(NetClientState* sender, unsigned flags, std::span<const iovec> iov,
                                        void* opaque);

/// The limit for packets without a sent callback. Packets with one are never dropped: their senders
/// stop producing until the callback runs.
inline constexpr uint32_t NET_QUEUE_MAX_LENGTH = 10000;

NetQueue* zova_new_net_queue(NetQueueDeliverFunc deliver, void* opaque);
/// Frees the queued packets without calling their callbacks.
void zova_del_net_queue(NetQueue* queue);

/// Queue a copy, or drop it silently at the limit when there is no callback.
void zova_net_queue_append(NetQueue* queue, NetClientState* sender, unsigned flags, const uint8_t* data, size_t size,
                           NetPacketSent sent_cb);
void zova_net_queue_append_iov(NetQueue* queue, NetClientState* sender, unsigned flags, std::span<const iovec> iov,
                               NetPacketSent sent_cb);

/// Deliver now when possible, else queue. 0 means queued (or dropped at the limit without a callback).
ssize_t zova_net_queue_send(NetQueue* queue, NetClientState* sender, unsigned flags, const uint8_t* data, size_t size,
                            NetPacketSent sent_cb);
ssize_t zova_net_queue_send_iov(NetQueue* queue, NetClientState* sender, unsigned flags, std::span<const iovec> iov,
                                NetPacketSent sent_cb);

/// Immediate delivery without a sender, a client's packets to itself. 0 while the queue is delivering;
/// nothing is queued.
ssize_t zova_net_queue_receive(NetQueue* queue, const uint8_t* data, size_t size);
ssize_t zova_net_queue_receive_iov(NetQueue* queue, std::span<const iovec> iov);

/// Offers the queued packets again, oldest first. True when the queue is empty afterwards.
bool zova_net_queue_flush(NetQueue* queue);
/// Drops the sender's packets, calling their callbacks with 0.
void zova_net_queue_purge(NetQueue* queue, NetClientState* sender);

/// Packets now queued.
uint32_t zova_net_queue_length(const NetQueue* queue);

}  // namespace zova
