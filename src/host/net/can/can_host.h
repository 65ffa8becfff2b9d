// Bridges between a CAN bus and a CAN interface of the host. A bridge is a user-creatable object with a
// "canbus" link; completing it connects it to the host and then puts its client on the bus, and unparenting it
// takes it off the bus and disconnects it. Main loop thread.

#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/zom/object.h"
#include "base/zom/type.h"
#include "host/net/can/can_bus.h"

struct ifreq;

namespace zova {

struct Error;

inline constexpr char TYPE_CAN_HOST[] = "can-host";
inline constexpr char TYPE_CAN_HOST_SOCKETCAN[] = "can-host-socketcan";

struct CanHost : Object {
    CanBus* bus = nullptr;
    CanBusClient bus_client;
};

struct CanHostClass : ObjectClass {
    void (*connect)(CanHost* host, Error** errp) = nullptr;
    void (*disconnect)(CanHost* host) = nullptr;
};

inline constexpr ObjectCast<CanHost> CAN_HOST{TYPE_CAN_HOST};
inline constexpr ClassCast<CanHostClass> CAN_HOST_CLASS{TYPE_CAN_HOST};
inline constexpr ClassOf<CanHostClass> CAN_HOST_GET_CLASS{TYPE_CAN_HOST};

struct CanHostSocketCAN : CanHost {
    std::string ifname;
    /// The receive filters given to the socket.
    std::vector<ZovaCanFilter> rfilter;
    uint32_t err_mask = 0;
    ZovaCanFrame buf[1];
    int bufcnt = 0;
    int bufptr = 0;
    int fd = -1;
};

inline constexpr ObjectCast<CanHostSocketCAN> CAN_HOST_SOCKETCAN{TYPE_CAN_HOST_SOCKETCAN};

/// The host calls of the SocketCAN bridge, which tests replace: the socket, the interface queries and the
/// socket options. Reads, writes and closing use the descriptor the socket call gave.
struct SocketCanCalls {
    int (*open_socket)();
    int (*ioctl)(int fd, unsigned long request, struct ifreq* ifr);
    int (*setsockopt)(int fd, int level, int name, const void* value, socklen_t length);
    int (*bind)(int fd, const struct sockaddr* address, socklen_t length);
};

/// Null puts back the host's own calls.
void can_host_socketcan_set_calls(const SocketCanCalls* calls);

}  // namespace zova
