// Net filters: user objects that attach to a back end and see every packet between it and its peer.
// A back end's filters form a chain; packets the back end sends pass it head to tail, packets sent to
// it tail to head. Filters run with the big lock held, also on vCPU threads.

#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <span>
#include <string>

#include "base/zom/object.h"
#include "host/net/queue.h"
#include "schema/common_fwd.h"

namespace zova {

struct Error;
struct NetClientState;

inline constexpr char TYPE_NETFILTER[] = "netfilter";
inline constexpr char TYPE_FILTER_DUMP[] = "filter-dump";
inline constexpr char TYPE_FILTER_BUFFER[] = "filter-buffer";
inline constexpr char TYPE_FILTER_MIRROR[] = "filter-mirror";
inline constexpr char TYPE_FILTER_REDIRECTOR[] = "filter-redirector";

enum class ColoEvent { None, Checkpoint, Failover };

struct NetFilter : Object {
    std::string netdev_id;
    NetClientState* netdev = nullptr;
    NetFilterDirection direction = NET_FILTER_DIRECTION_ALL;
    bool on = true;
    std::string position = "tail";
    bool insert_before = false;
    /// In its back end's chain.
    bool linked = false;
    /// Packets that the filter holds for later, if it holds any.
    NetQueue* held_packets = nullptr;
};

struct NetFilterClass : ObjectClass {
    void (*setup)(NetFilter* nf, Error** errp) = nullptr;
    void (*cleanup)(NetFilter* nf) = nullptr;
    void (*status_changed)(NetFilter* nf, Error** errp) = nullptr;
    void (*handle_event)(NetFilter* nf, ColoEvent event, Error** errp) = nullptr;
    /// 0 lets the packet go on; anything else is what the sender's send returns, and the filter owns the packet.
    ssize_t (*receive_iov)(NetFilter* nf, NetClientState* sender, unsigned flags, std::span<const iovec> iov,
                           NetPacketSent sent_cb) = nullptr;
};

inline constexpr ObjectCast<NetFilter> NETFILTER{TYPE_NETFILTER};
inline constexpr ClassCast<NetFilterClass> NETFILTER_CLASS{TYPE_NETFILTER};
inline constexpr ClassOf<NetFilterClass> NETFILTER_GET_CLASS{TYPE_NETFILTER};

ssize_t zova_netfilter_receive(NetFilter* nf, NetFilterDirection direction, NetClientState* sender, unsigned flags,
                               std::span<const iovec> iov, NetPacketSent sent_cb);
/// Hands a packet that the filter `nf` held or made to the rest of the chain and then to the peer.
/// Fits a NetQueue's delivery.
ssize_t zova_netfilter_pass_to_next(NetClientState* sender, unsigned flags, std::span<const iovec> iov, NetFilter* nf);

/// The send path's walk: the sender's chain with "tx", then the peer's backwards with "rx". 0 when every
/// filter let the packet go on.
ssize_t netfilter_walk_send(NetClientState* sender, unsigned flags, std::span<const iovec> iov, NetPacketSent sent_cb);
/// Drops the packets from `sender` that the filters of `nc` hold, before the sender goes.
void netfilter_purge_sender(NetClientState* nc, NetClientState* sender);
/// Deletes a departing back end's filters, head to tail.
void netfilter_unparent_all(NetClientState* nc);
/// Gives each filter of every client the event; the first error stops.
void colo_notify_filters_event(ColoEvent event, Error** errp);

}  // namespace zova
