// The "netdev" property kind.

#include "host/net/net_prop.h"

#include <cassert>
#include <cerrno>

#include "base/util/error.h"
#include "base/zapi/visitor.h"
#include "base/zom/property.h"
#include "host/net/config.h"
#include "machine/device/device.h"

namespace zova {
namespace {

void get_netdev(Object* obj, Visitor* v, const char* name, const Property* prop, Error** errp) {
    const NICPeers* peers = zdev_prop_field_ptr<NICPeers>(obj, prop);
    std::string text = peers->ncs[0] ? peers->ncs[0]->name : std::string();
    visit_type_str(v, name, &text, errp);
}

void set_netdev(Object* obj, Visitor* v, const char* name, const Property* prop, Error** errp) {
    NICPeers* peers = zdev_prop_field_ptr<NICPeers>(obj, prop);
    std::string text;
    if (!visit_type_str(v, name, &text, errp)) {
        return;
    }
    std::array<NetClientState*, MAX_QUEUE_NUM> ncs{};
    const int queues =
        zova_find_net_clients_except(text.c_str(), ncs.data(), static_cast<int>(NET_CLIENT_DRIVER_NIC), MAX_QUEUE_NUM);
    int code = 0;
    if (queues == 0) {
        code = -ENOENT;
    } else if (queues > MAX_QUEUE_NUM) {
        error_set_msg(errp, "queues of backend '%s'(%d) exceeds ZOVA limitation(%d)", text.c_str(), queues,
                      MAX_QUEUE_NUM);
        return;
    } else if (ncs[0]->peer) {
        code = -EEXIST;
    } else {
        for (int i = 0; i < queues; i++) {
            if (!check_prop_still_unset(obj, name, peers->ncs[i], text.c_str(), false, errp)) {
                return;
            }
            if (ncs[i]->info->check_peer_type && !ncs[i]->info->check_peer_type(ncs[i], object_get_class(obj), errp)) {
                return;
            }
            peers->ncs[i] = ncs[i];
            peers->ncs[i]->queue_index = unsigned(i);
            if (i + 1 < queues && ncs[i + 1]->peer) {
                code = -EEXIST;
                break;
            }
        }
        if (code == 0) {
            peers->queues = queues;
        }
    }
    if (code) {
        error_set_from_zdev_prop_error(errp, code, obj, name, text.c_str());
    }
}

}  // namespace

const PropertyInfoFor<NICPeers> zdev_prop_netdev{{
    .name = "str",
    .description = "ID of a netdev to use as a backend",
    .get = get_netdev,
    .set = set_netdev,
}};

void zdev_prop_set_netdev(Device* dev, std::string_view name, NetClientState* value) {
    assert(!value || !value->name.empty());
    object_property_set_str(dev, name, value ? value->name : std::string(), &error_abort);
}

void zdev_set_nic_properties(Device* dev, NICDescription* nd) {
    zdev_prop_set_macaddr(dev, "mac", nd->macaddr);
    if (nd->netdev) {
        zdev_prop_set_netdev(dev, "netdev", nd->netdev);
    }
    if (nd->nvectors != -1 && object_property_find(dev, "vectors")) {
        zdev_prop_set_uint32(dev, "vectors", uint32_t(nd->nvectors));
    }
    nd->instantiated = true;
}

}  // namespace zova
