// Hubs: every port's incoming packet is sent on by each other port to that port's peer. A blocked peer
// queues it without holding up the others, and the hub keeps no packets of its own.

#include "host/net/hub.h"

#include "host/net/config.h"

#include <cassert>
#include <cerrno>
#include <string>

#include "base/hmp/monitor.h"
#include "base/util/error.h"
#include "base/util/error_report.h"
#include "base/util/hook.h"
#include "base/util/iovec.h"
#include "machine/cpu/accel.h"
#include "schema/net.h"

namespace zova {

namespace {

struct NetHub;

struct NetHubPort : NetClientState {
    ListLink hub_link;
    NetHub* hub = nullptr;
    int id = 0;
};

struct NetHub {
    int id = 0;
    ListLink link;
    int num_ports = 0;
    IntrusiveList<NetHubPort, &NetHubPort::hub_link> ports;
};

constinit IntrusiveList<NetHub, &NetHub::link>* hubs_list = nullptr;

IntrusiveList<NetHub, &NetHub::link>& hubs() {
    if (!hubs_list) {
        hubs_list = new IntrusiveList<NetHub, &NetHub::link>;
    }
    return *hubs_list;
}

NetHub* net_hub_find(int id) {
    return hubs().find_if([id](NetHub* hub) { return hub->id == id; });
}

ssize_t net_hub_port_receive(NetHubPort* source, const uint8_t* data, size_t size) {
    for (NetHubPort* port : source->hub->ports) {
        if (port != source) {
            zova_send_packet(port, data, size);
        }
    }
    return static_cast<ssize_t>(size);
}

ssize_t net_hub_port_receive_iov(NetHubPort* source, std::span<const iovec> iov) {
    for (NetHubPort* port : source->hub->ports) {
        if (port != source) {
            zova_sendv_packet(port, iov);
        }
    }
    return static_cast<ssize_t>(iov_total_length(iov));
}

bool net_hub_port_can_receive(NetHubPort* source) {
    for (NetHubPort* port : source->hub->ports) {
        if (port != source && zova_can_send_packet(port)) {
            return true;
        }
    }
    return false;
}

void net_hub_port_cleanup(NetHubPort* port) { port->hub->ports.remove(port); }

constexpr NetClientInfo net_hub_port_info{
    .type = NET_CLIENT_DRIVER_HUBPORT,
    .size = sizeof(NetHubPort),
    .receive = hook<net_hub_port_receive>,
    .receive_iov = hook<net_hub_port_receive_iov>,
    .can_receive = hook<net_hub_port_can_receive>,
    .cleanup = hook<net_hub_port_cleanup>,
};

bool is_hub_port(const NetClientState* nc) { return nc->info->type == NET_CLIENT_DRIVER_HUBPORT; }

}  // namespace

NetClientState* net_hub_add_port(int hub_id, const char* name, NetClientState* peer) {
    NetHub* hub = net_hub_find(hub_id);
    if (!hub) {
        hub = new NetHub;
        hub->id = hub_id;
        hubs().push_front(hub);
    }
    int id = hub->num_ports++;
    std::string generated;
    if (!name) {
        generated = "hub" + std::to_string(hub_id) + "port" + std::to_string(id);
        name = generated.c_str();
    }
    auto* port = zova_new_net_client<NetHubPort>(&net_hub_port_info, peer, "hub", name);
    port->id = id;
    port->hub = hub;
    hub->ports.push_front(port);
    return port;
}

NetClientState* net_hub_port_find(int hub_id) {
    if (NetHub* hub = net_hub_find(hub_id)) {
        for (NetHubPort* port : hub->ports) {
            if (!port->peer) {
                return port;
            }
        }
    }
    return net_hub_add_port(hub_id, nullptr, nullptr);
}

int net_init_hubport(const Netdev* netdev, const char* name, NetClientState* peer, Error** errp) {
    assert(!peer);
    const auto* options = netdev->u.get_if<NetdevHubPortOptions>();
    assert(options);
    NetClientState* backend = nullptr;
    if (options->netdev) {
        backend = zova_find_netdev(options->netdev->c_str());
        if (!backend) {
            error_set_msg(errp, "netdev '%s' not found", options->netdev->c_str());
            return -1;
        }
        // A client has one peer; linking a second would leave the first pointing at a stranger.
        if (backend->peer) {
            error_set_msg(errp, "netdev '%s' is already in use", options->netdev->c_str());
            return -1;
        }
    }
    net_hub_add_port(options->hubid, name, backend);
    return 0;
}

int net_hub_id_for_client(NetClientState* nc, int* id) {
    NetHubPort* port = nullptr;
    if (is_hub_port(nc)) {
        port = static_cast<NetHubPort*>(nc);
    } else if (nc->peer && is_hub_port(nc->peer)) {
        port = static_cast<NetHubPort*>(nc->peer);
    }
    if (!port) {
        return -ENOENT;
    }
    if (id) {
        *id = port->hub->id;
    }
    return 0;
}

bool net_hub_flush(NetClientState* nc) {
    auto* source = static_cast<NetHubPort*>(nc);
    bool emptied = false;
    for (NetHubPort* port : source->hub->ports) {
        if (port != source) {
            emptied |= zova_net_queue_flush(port->incoming_queue);
        }
    }
    return emptied;
}

void net_hub_info(Monitor* mon) {
    for (NetHub* hub : hubs()) {
        monitor_print_fmt(mon, "hub %d\n", hub->id);
        for (NetHubPort* port : hub->ports) {
            monitor_print_fmt(mon, " \\ %s", port->name.c_str());
            if (port->peer) {
                monitor_print_fmt(mon, ": ");
                print_net_client(mon, port->peer);
            } else {
                monitor_print_fmt(mon, "\n");
            }
        }
    }
}

void net_hub_check_clients() {
    for (NetHub* hub : hubs()) {
        bool has_nic = false;
        bool has_host_dev = false;
        for (NetHubPort* port : hub->ports) {
            NetClientState* peer = port->peer;
            if (!peer) {
                warn_report_msg("hub port %s has no peer", port->name.c_str());
                continue;
            }
            switch (peer->info->type) {
            case NET_CLIENT_DRIVER_NIC: has_nic = true; break;
            case NET_CLIENT_DRIVER_USER:
            case NET_CLIENT_DRIVER_TAP:
            case NET_CLIENT_DRIVER_SOCKET:
            case NET_CLIENT_DRIVER_STREAM:
            case NET_CLIENT_DRIVER_DGRAM:
            case NET_CLIENT_DRIVER_VDE:
            case NET_CLIENT_DRIVER_VHOST_USER: has_host_dev = true; break;
            default: break;
            }
        }
        if (has_host_dev && !has_nic) {
            warn_report_msg("hub %d with no nics", hub->id);
        }
        if (has_nic && !has_host_dev && !ztest_enabled()) {
            warn_report_msg("hub %d is not connected to host network", hub->id);
        }
    }
}

}  // namespace zova
