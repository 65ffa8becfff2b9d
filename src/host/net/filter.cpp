// The net filter base: the properties that place a filter in a back end's chain, and the walks that
// hand packets along it.

#include "host/net/filter.h"

#include <algorithm>
#include <vector>

#include "base/util/error.h"
#include "base/util/hook.h"
#include "base/util/iovec.h"
#include "base/util/ref.h"
#include "base/zapi/enum.h"
#include "base/zom/property.h"
#include "base/zom/type.h"
#include "base/zom/user_creatable.h"
#include "host/net/net.h"
#include "host/net/tap.h"
#include "schema/common.h"

namespace zova {

namespace {

bool sees(const NetFilter* nf, NetFilterDirection direction) {
    return nf->on && (nf->direction == NET_FILTER_DIRECTION_ALL || nf->direction == direction);
}

std::string netfilter_get_netdev(NetFilter* nf, Error**) { return nf->netdev_id; }
void netfilter_set_netdev(NetFilter* nf, const std::string& value, Error**) { nf->netdev_id = value; }
int netfilter_get_direction(NetFilter* nf, Error**) { return static_cast<int>(nf->direction); }
void netfilter_set_direction(NetFilter* nf, int value, Error**) { nf->direction = NetFilterDirection(value); }
std::string netfilter_get_status(NetFilter* nf, Error**) { return nf->on ? "on" : "off"; }

void netfilter_set_status(NetFilter* nf, const std::string& value, Error** errp) {
    if (value != "on" && value != "off") {
        error_set_msg(errp, "Invalid value for netfilter status, should be 'on' or 'off'");
        return;
    }
    if (nf->on == (value == "on")) {
        return;
    }
    nf->on = !nf->on;
    NetFilterClass* nfc = NETFILTER_GET_CLASS(nf);
    if (nf->netdev && nfc->status_changed) {
        nfc->status_changed(nf, errp);
    }
}

std::string netfilter_get_position(NetFilter* nf, Error**) { return nf->position; }
void netfilter_set_position(NetFilter* nf, const std::string& value, Error**) { nf->position = value; }
std::string netfilter_get_insert(NetFilter* nf, Error**) { return nf->insert_before ? "before" : "behind"; }

void netfilter_set_insert(NetFilter* nf, const std::string& value, Error** errp) {
    if (value != "before" && value != "behind") {
        error_set_msg(errp, "Invalid value for netfilter insert, should be 'before' or 'behind'");
        return;
    }
    nf->insert_before = value == "before";
}

void netfilter_complete(NetFilter* nf, Error** errp) {
    if (nf->netdev_id.empty()) {
        error_set_msg(errp, "Parameter 'netdev' is required");
        return;
    }
    std::vector<NetClientState*> ncs(MAX_QUEUE_NUM);
    int count = zova_find_net_clients_except(nf->netdev_id.c_str(), ncs.data(), static_cast<int>(NET_CLIENT_DRIVER_NIC),
                                             MAX_QUEUE_NUM);
    if (count < 1) {
        error_set_msg(errp, "Parameter '%s' expects %s", "netdev", "a network backend id");
        return;
    }
    if (count > 1) {
        error_set_msg(errp, "multiqueue is not supported");
        return;
    }
    if (ncs[0]->info->type == NET_CLIENT_DRIVER_TAP && tap_get_vhost_net(ncs[0])) {
        error_set_msg(errp, "Vhost is not supported");
        return;
    }
    NetFilter* position = nullptr;
    if (nf->position != "head" && nf->position != "tail") {
        if (!nf->position.starts_with("id=")) {
            error_set_msg(errp, "Parameter '%s' expects %s", "position", "'head', 'tail' or 'id=<id>'");
            return;
        }
        const std::string id = nf->position.substr(3);
        Object* named = object_resolve_path_component(object_get_objects_root(), id);
        if (!named) {
            error_set_msg(errp, "filter '%s' not found", id.c_str());
            return;
        }
        position = object_dynamic_cast<NetFilter>(named, TYPE_NETFILTER);
        if (!position) {
            error_set_msg(errp, "object '%s' is not a network filter", id.c_str());
            return;
        }
        if (position->netdev != ncs[0]) {
            error_set_msg(errp, "filter '%s' belongs to a different netdev", id.c_str());
            return;
        }
    }
    nf->netdev = ncs[0];
    NetFilterClass* nfc = NETFILTER_GET_CLASS(nf);
    if (nfc->setup) {
        LocalError err;
        nfc->setup(nf, err.out());
        if (err) {
            err.forward(errp);
            return;
        }
    }
    std::vector<NetFilter*>& chain = nf->netdev->filters;
    if (position) {
        auto at = std::find(chain.begin(), chain.end(), position);
        chain.insert(nf->insert_before ? at : at + 1, nf);
    } else if (nf->position == "head") {
        chain.insert(chain.begin(), nf);
    } else {
        chain.push_back(nf);
    }
    nf->linked = true;
}

void netfilter_handle_event(NetFilter* nf, ColoEvent event, Error** errp) {
    if (event == ColoEvent::Failover) {
        object_property_set_str(nf, "status", "off", errp);
    }
}

void netfilter_finalize(NetFilter* nf) {
    NetFilterClass* nfc = NETFILTER_GET_CLASS(nf);
    if (nfc->cleanup) {
        nfc->cleanup(nf);
    }
    if (nf->netdev && nf->linked) {
        std::erase(nf->netdev->filters, nf);
        nf->linked = false;
    }
}

void netfilter_class_init(ObjectClass* oc) {
    USER_CREATABLE_CLASS(oc)->complete = [](Object* obj, Error** errp) { netfilter_complete(NETFILTER(obj), errp); };
    NETFILTER_CLASS(oc)->handle_event = hook<netfilter_handle_event>;
    object_class_property_add_str(oc, "netdev", hook<netfilter_get_netdev>, hook<netfilter_set_netdev>);
    object_class_property_add_enum(oc, "queue", "NetFilterDirection", zapi_enum_table(NetFilterDirection{}),
                                   hook<netfilter_get_direction>, hook<netfilter_set_direction>);
    object_class_property_add_str(oc, "status", hook<netfilter_get_status>, hook<netfilter_set_status>);
    object_class_property_add_str(oc, "position", hook<netfilter_get_position>, hook<netfilter_set_position>);
    object_class_property_add_str(oc, "insert", hook<netfilter_get_insert>, hook<netfilter_set_insert>);
}

const TypeRegistration<NetFilter, NetFilterClass> netfilter_type{{
    .name = TYPE_NETFILTER,
    .parent = TYPE_OBJECT,
    .instance_finalize = hook<netfilter_finalize>,
    .abstract = true,
    .class_init = hook<netfilter_class_init>,
    .interfaces = {TYPE_USER_CREATABLE},
}};

}  // namespace

ssize_t zova_netfilter_receive(NetFilter* nf, NetFilterDirection direction, NetClientState* sender, unsigned flags,
                               std::span<const iovec> iov, NetPacketSent sent_cb) {
    if (!sees(nf, direction)) {
        return 0;
    }
    return NETFILTER_GET_CLASS(nf)->receive_iov(nf, sender, flags, iov, sent_cb);
}

ssize_t zova_netfilter_pass_to_next(NetClientState* sender, unsigned flags, std::span<const iovec> iov, NetFilter* nf) {
    const auto size = static_cast<ssize_t>(iov_total_length(iov));
    if (!sender || !sender->peer) {
        return size;
    }
    NetFilterDirection direction = nf->direction;
    if (direction == NET_FILTER_DIRECTION_ALL) {
        direction = sender == nf->netdev ? NET_FILTER_DIRECTION_TX : NET_FILTER_DIRECTION_RX;
    }
    // The chain may change under a filter's hook, so the walk goes by position, from this filter's.
    const std::vector<NetFilter*>& chain = nf->netdev->filters;
    auto at = std::find(chain.begin(), chain.end(), nf);
    if (at != chain.end()) {
        std::vector<NetFilter*> rest;
        if (direction == NET_FILTER_DIRECTION_TX) {
            rest.assign(at + 1, chain.end());
        } else {
            rest.assign(std::make_reverse_iterator(at), chain.rend());
        }
        for (NetFilter* next : rest) {
            if (sees(next, direction)) {
                ssize_t result = NETFILTER_GET_CLASS(next)->receive_iov(next, sender, flags, iov, nullptr);
                if (result) {
                    return result;
                }
            }
        }
    }
    if (sender->peer) {
        zova_net_queue_send_iov(sender->peer->incoming_queue, sender, flags, iov, nullptr);
    }
    return size;
}

ssize_t netfilter_walk_send(NetClientState* sender, unsigned flags, std::span<const iovec> iov, NetPacketSent sent_cb) {
    // Copies: a filter may leave its chain while a packet passes.
    const std::vector<NetFilter*> tx = sender->filters;
    for (NetFilter* nf : tx) {
        if (ssize_t result = zova_netfilter_receive(nf, NET_FILTER_DIRECTION_TX, sender, flags, iov, sent_cb)) {
            return result;
        }
    }
    if (!sender->peer) {
        return 0;
    }
    const std::vector<NetFilter*> rx = sender->peer->filters;
    for (auto it = rx.rbegin(); it != rx.rend(); ++it) {
        if (ssize_t result = zova_netfilter_receive(*it, NET_FILTER_DIRECTION_RX, sender, flags, iov, sent_cb)) {
            return result;
        }
    }
    return 0;
}

void netfilter_purge_sender(NetClientState* nc, NetClientState* sender) {
    for (NetFilter* nf : nc->filters) {
        if (nf->held_packets) {
            zova_net_queue_purge(nf->held_packets, sender);
        }
    }
}

void netfilter_unparent_all(NetClientState* nc) {
    while (!nc->filters.empty()) {
        Ref<NetFilter> nf(nc->filters.front());
        // A filter still referenced elsewhere leaves the chain now all the same.
        std::erase(nc->filters, nf.get());
        nf->linked = false;
        object_unparent(nf.get());
        // Such a filter outlives the back end and must not point at it. The last reference finalizes the
        // filter here instead, while it can still flush into the back end.
        if (nf->ref.load() > 1) {
            nf->netdev = nullptr;
        }
    }
}

void colo_notify_filters_event(ColoEvent event, Error** errp) {
    for (NetClientState* nc : net_clients()) {
        const std::vector<NetFilter*> chain = nc->filters;
        for (NetFilter* nf : chain) {
            if (NetFilterClass* nfc = NETFILTER_GET_CLASS(nf); nfc->handle_event) {
                LocalError err;
                nfc->handle_event(nf, event, err.out());
                if (err) {
                    err.forward(errp);
                    return;
                }
            }
        }
    }
}

}  // namespace zova
